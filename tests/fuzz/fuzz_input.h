#pragma once

// Reading a fuzzer's input as a sequence of small decisions and chunks, and
// the quiet logging every target wants.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tavi_fuzz {

// Every bad input is logged by the library; at fuzzing speed that is only
// noise, so the default logger is switched off.
inline void silenceLogging() {
  spdlog::set_level(spdlog::level::off);
}

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t remaining() const { return size_ - pos_; }

  uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  uint16_t be16() {
    const uint16_t high = byte();
    return static_cast<uint16_t>((high << 8) | byte());
  }

  // Up to `wanted` bytes; fewer when the input ends.
  const uint8_t* take(size_t wanted, size_t& got) {
    got = std::min(wanted, remaining());
    const uint8_t* start = data_ + pos_;
    pos_ += got;
    return start;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace tavi_fuzz
