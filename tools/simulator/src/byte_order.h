/*
 * Converts 16- and 32-bit values to and from big-endian bytes with shifts, so host byte order and
 * alignment do not matter; the pointer forms need 2 or 4 accessible bytes, while the append forms
 * grow the vector.
 */
#pragma once

// Explicit big-endian field access; never casts a pointer to a wider type.

#include <cstdint>
#include <vector>

namespace tavi_lidar_sim::detail {

inline uint16_t readBe16(const uint8_t* p) {
  return static_cast<uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}

// The casts come before the shifts: a uint8_t promotes to int, and 0x80 shifted by 24 would reach
// its sign bit.
inline uint32_t readBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void appendBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void appendBe32(std::vector<uint8_t>& out, uint32_t v) {
  appendBe16(out, static_cast<uint16_t>(v >> 16));
  appendBe16(out, static_cast<uint16_t>(v));
}

inline std::vector<uint8_t> be32Bytes(uint32_t v) {
  std::vector<uint8_t> out;
  appendBe32(out, v);
  return out;
}

}  // namespace tavi_lidar_sim::detail
