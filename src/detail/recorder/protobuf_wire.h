#pragma once

// Writing the protobuf wire format by hand: tags, varints, fixed-size and
// length-delimited fields. The recorder's messages are encoded with these
// instead of generated classes, which would register the schema in
// protobuf's process-wide pool and clash with a host that compiles the same
// schema itself.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavi_lidar::detail::wire {

enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

inline constexpr size_t kMaxVarintSize = 10;  // 64 bits, 7 per byte

constexpr size_t varintSize(uint64_t value) {
  size_t n = 1;
  for (; value >= 0x80; value >>= 7) {
    ++n;
  }
  return n;
}

constexpr uint64_t tag(uint32_t field, WireType type) {
  return (static_cast<uint64_t>(field) << 3) | type;
}

// Writes at `out` (room for kMaxVarintSize bytes); returns the bytes written.
inline size_t writeVarint(uint8_t* out, uint64_t value) {
  size_t n = 0;
  for (; value >= 0x80; value >>= 7) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

inline size_t writeVarintField(uint8_t* out, uint32_t field, uint64_t value) {
  const size_t n = writeVarint(out, tag(field, kVarint));
  return n + writeVarint(out + n, value);
}

// Tag and length of a length-delimited field whose `size` bytes follow.
inline size_t writeLengthPrefix(uint8_t* out, uint32_t field, size_t size) {
  const size_t n = writeVarint(out, tag(field, kLengthDelimited));
  return n + writeVarint(out + n, size);
}

// Bytes of a whole length-delimited field of `size` content bytes (tags of
// fields below 16 take one byte).
constexpr size_t lengthDelimitedSize(size_t size, uint32_t field = 1) {
  return varintSize(tag(field, kLengthDelimited)) + varintSize(size) + size;
}

// Appending forms, for building messages that are encoded once.
inline void putVarint(std::string& out, uint64_t value) {
  uint8_t bytes[kMaxVarintSize];
  out.append(reinterpret_cast<const char*>(bytes), writeVarint(bytes, value));
}

inline void putVarintField(std::string& out, uint32_t field, uint64_t value) {
  putVarint(out, tag(field, kVarint));
  putVarint(out, value);
}

inline void putBytes(std::string& out, uint32_t field, std::string_view bytes) {
  putVarint(out, tag(field, kLengthDelimited));
  putVarint(out, bytes.size());
  out.append(bytes);
}

inline void putString(std::string& out, uint32_t field, std::string_view text) {
  putBytes(out, field, text);
}

inline void putFixed32(std::string& out, uint32_t field, uint32_t value) {
  putVarint(out, tag(field, kFixed32));
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(value >> (8 * i))));
  }
}

inline void putDouble(std::string& out, uint32_t field, double value) {
  putVarint(out, tag(field, kFixed64));
  const auto bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(bits >> (8 * i))));
  }
}

}  // namespace tavi_lidar::detail::wire
