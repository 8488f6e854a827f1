#pragma once

// CDR messages built byte by byte in a test, apart from the library's
// decoder: the encapsulation header, then each value aligned to its size
// counted from the end of that header, in the chosen byte order. For shapes
// no serialiser makes on purpose (lying lengths, missing padding).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tavi_test {

class CdrBytes {
 public:
  explicit CdrBytes(bool little_endian = true) : little_(little_endian) {
    bytes_ = {0, static_cast<uint8_t>(little_endian ? 1 : 0), 0, 0};
  }

  CdrBytes& align(size_t size) {
    while ((bytes_.size() - 4) % size != 0) {
      bytes_.push_back(0);
    }
    return *this;
  }
  CdrBytes& u8(uint8_t v) { return put(v, 1); }
  CdrBytes& u16(uint16_t v) { return put(v, 2); }
  CdrBytes& u32(uint32_t v) { return put(v, 4); }
  CdrBytes& i32(int32_t v) { return put(static_cast<uint32_t>(v), 4); }
  CdrBytes& f32(float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof(v));
    return put(bits, 4);
  }
  CdrBytes& f64(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(v));
    return put(bits, 8);
  }
  // A string: its length with the NUL, its bytes, the NUL.
  CdrBytes& str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size() + 1));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
    return *this;
  }
  // Bytes as they are, without alignment.
  CdrBytes& raw(const std::vector<uint8_t>& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }

  std::string message() const { return std::string(bytes_.begin(), bytes_.end()); }
  size_t size() const { return bytes_.size(); }

 private:
  CdrBytes& put(uint64_t v, size_t size) {
    align(size);
    for (size_t i = 0; i < size; ++i) {
      const size_t shift = 8 * (little_ ? i : size - 1 - i);
      bytes_.push_back(static_cast<uint8_t>(v >> shift));
    }
    return *this;
  }

  bool little_;
  std::vector<uint8_t> bytes_;
};

}  // namespace tavi_test
