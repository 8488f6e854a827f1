#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace tavi_test {

// A scan-data packet written out field by field, independent of the
// simulator's encoder. Multi-byte fields are big-endian.
struct ScanPacket {
  uint16_t start_angle = 0;         // 0.01 degree
  uint16_t end_angle = 0;           // 0.01 degree
  uint16_t angle_resolution = 100;  // 0.001 degree
  uint8_t block_index = 1;
  uint16_t frame_id = 0;
  uint32_t timestamp = 0;
  uint16_t contaminated_angle = 0;
  uint8_t contaminated_level = 0;
  std::vector<uint8_t> payload;  // 4-byte points
  int total_length = -1;         // -1: 40 + payload + 4

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(40 + payload.size() + 4, 0);
    const uint16_t total = total_length >= 0 ? static_cast<uint16_t>(total_length)
                                             : static_cast<uint16_t>(40 + payload.size() + 4);
    auto put16 = [&](size_t at, uint16_t v) {
      out[at] = static_cast<uint8_t>(v >> 8);
      out[at + 1] = static_cast<uint8_t>(v);
    };
    out[0] = 'T';
    out[1] = 'Q';
    put16(6, total);
    put16(8, start_angle);
    put16(10, end_angle);
    put16(12, angle_resolution);
    out[15] = block_index;
    put16(16, frame_id);
    out[18] = static_cast<uint8_t>(timestamp >> 24);
    out[19] = static_cast<uint8_t>(timestamp >> 16);
    out[20] = static_cast<uint8_t>(timestamp >> 8);
    out[21] = static_cast<uint8_t>(timestamp);
    put16(28, contaminated_angle);
    out[30] = contaminated_level;
    std::copy(payload.begin(), payload.end(), out.begin() + 40);
    const uint8_t trailer[] = {0xA5, 0x5A, 0xA5, 0x5A};
    std::copy(std::begin(trailer), std::end(trailer), out.end() - 4);
    return out;
  }
};

// A command response: 01 FE 01 | M (BE16) | code (BE16) | 00 00 | payload |
// CRC-8 (polynomial 0x4D over every byte before it), written out here
// independently of the library's framing.
inline std::vector<uint8_t> commandResponse(uint16_t code, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out = {0x01,
                              0xFE,
                              0x01,
                              static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size()),
                              static_cast<uint8_t>(code >> 8),
                              static_cast<uint8_t>(code),
                              0x00,
                              0x00};
  out.insert(out.end(), payload.begin(), payload.end());
  uint8_t crc = 0;
  for (size_t i = 0; i < out.size() % 256; ++i) {
    crc ^= out[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x4D : crc << 1);
    }
  }
  out.push_back(crc);
  return out;
}

// `count` points with raw range base + i and intensity 7 * i.
inline std::vector<uint8_t> points(size_t count, uint16_t base = 100) {
  std::vector<uint8_t> out;
  out.reserve(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const auto range = static_cast<uint16_t>(base + i);
    const auto intensity = static_cast<uint16_t>(7 * i);
    out.push_back(static_cast<uint8_t>(range >> 8));
    out.push_back(static_cast<uint8_t>(range));
    out.push_back(static_cast<uint8_t>(intensity >> 8));
    out.push_back(static_cast<uint8_t>(intensity));
  }
  return out;
}

}  // namespace tavi_test
