#pragma once

// Little-endian encoding of MCAP record fields into a growing byte buffer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavi_lidar::detail {

class McapRecordBuffer {
 public:
  // Size of a record's prefix: opcode (1) + content length (8).
  static constexpr size_t kRecordPrefixSize = 1 + 8;

  void clear() { bytes_.clear(); }
  void reserve(size_t size) { bytes_.reserve(size); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const uint8_t* data() const { return bytes_.data(); }

  void u8(uint8_t value) { bytes_.push_back(value); }
  void u16(uint16_t value) { little(value, 2); }
  void u32(uint32_t value) { little(value, 4); }
  void u64(uint64_t value) { little(value, 8); }
  void raw(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
  }
  // u32 byte length, then the bytes (no terminator).
  void string(std::string_view text) {
    u32(static_cast<uint32_t>(text.size()));
    raw(text.data(), text.size());
  }
  void stringMap(const std::map<std::string, std::string>& map) {
    size_t length = 0;
    for (const auto& [key, value] : map) {
      length += 4 + key.size() + 4 + value.size();
    }
    u32(static_cast<uint32_t>(length));
    for (const auto& [key, value] : map) {
      string(key);
      string(value);
    }
  }

  // Starts a record; returns the position to pass to endRecord once its
  // content is written.
  size_t beginRecord(uint8_t opcode) {
    const size_t start = bytes_.size();
    u8(opcode);
    u64(0);
    return start;
  }
  void endRecord(size_t start) {
    const uint64_t content = bytes_.size() - start - kRecordPrefixSize;
    for (size_t i = 0; i < 8; ++i) {
      bytes_[start + 1 + i] = static_cast<uint8_t>(content >> (8 * i));
    }
  }

 private:
  void little(uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  }

  std::vector<uint8_t> bytes_;
};

}  // namespace tavi_lidar::detail
