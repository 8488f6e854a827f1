/*
 * Decodes a record's content from front to back: each read passes need() first and then advances
 * the position, so calls must follow the order of the fields in the record. bytes() and rest()
 * return views into the content, while string() and stringMap() return copies.
 */
#pragma once

// Little-endian MCAP fields read within a record's content: every read is
// checked against what is left, and a short record is damage, named by the
// record it belongs to.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "detail/recording/read_failure.h"

namespace tavi_lidar::detail {

// Copies neither the content nor `path` nor `what`, so all three must outlive the reader; a
// temporary string passed as `path` would dangle.
class FieldReader {
 public:
  // `path` and `what` name the file and the record in the error.
  FieldReader(std::string_view content, const std::string& path, const char* what)
      : data_(reinterpret_cast<const uint8_t*>(content.data())),
        size_(content.size()),
        path_(path),
        what_(what) {}

  size_t left() const { return size_ - pos_; }
  size_t position() const { return pos_; }

  uint8_t u8() { return static_cast<uint8_t>(little(1)); }
  uint16_t u16() { return static_cast<uint16_t>(little(2)); }
  uint32_t u32() { return static_cast<uint32_t>(little(4)); }
  uint64_t u64() { return little(8); }
  std::string_view bytes(uint64_t count) {
    need(count);
    const auto* at = reinterpret_cast<const char*>(data_ + pos_);
    pos_ += static_cast<size_t>(count);
    return {at, static_cast<size_t>(count)};
  }
  std::string string() { return std::string(bytes(u32())); }
  std::string_view rest() { return bytes(left()); }
  // The map starts with its length in bytes, not a count of entries. The inner reader is confined
  // to those bytes, so a bad entry cannot reach the fields that follow. A repeated key keeps its
  // last value.
  std::map<std::string, std::string> stringMap() {
    FieldReader inner(bytes(u32()), path_, what_);
    std::map<std::string, std::string> map;
    while (inner.left() > 0) {
      // Read in a statement of its own because an assignment evaluates its right side first, which
      // would take the value before the key.
      std::string key = inner.string();
      map[std::move(key)] = inner.string();
    }
    return map;
  }

 private:
  void need(uint64_t count) const {
    // Comparing with what is left, instead of adding to the position, keeps a huge count from
    // wrapping around.
    if (count > left()) {
      throwDamaged(path_, std::string(what_) + " is shorter than its fields");
    }
  }
  uint64_t little(size_t width) {
    need(width);
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      // The lowest byte comes first: 0x34 0x12 gives 0x1234.
      value |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    }
    pos_ += width;
    return value;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  const std::string& path_;
  const char* what_;
};

// Checks no bounds, unlike the class above: the caller must have four readable bytes at `p`, at
// any alignment.
inline uint32_t littleU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Needs eight readable bytes at `p`.
inline uint64_t littleU64(const uint8_t* p) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    value |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return value;
}

}  // namespace tavi_lidar::detail
