/*
 * Computes a table-driven CRC-8 and turns command codes into their names. The table is built at
 * compile time, so calcCrc8 needs no setup call.
 */
#include <tavi_lidar/command_interface.h>

#include <array>

namespace tavi_lidar {
namespace {

constexpr uint8_t kCrcPolynomial = 0x4D;

constexpr std::array<uint8_t, 256> makeCrcTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    auto crc = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      // The top bit leaves first. For i = 1, seven shifts reach 0x80 and the eighth gives 0x00 ^
      // 0x4D = 0x4D.
      crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ kCrcPolynomial)
                              : static_cast<uint8_t>(crc << 1);
    }
    table[static_cast<size_t>(i)] = crc;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kCrcTable = makeCrcTable();
static_assert(kCrcTable[1] == 0x4D && kCrcTable[2] == 0x9A);

}  // namespace

// Starts at 0 with no final XOR, so a length of 0 returns 0 without reading `data`.
uint8_t calcCrc8(uint8_t const* data, uint8_t length) {
  uint8_t crc = 0;
  for (uint8_t i = 0; i < length; ++i) {
    crc = kCrcTable[crc ^ data[i]];
  }
  return crc;
}

std::string asStringLiteral(LidarCommandInterface const& command) {
  switch (command) {
// An entry whose has_string is false gives the same "UNKNOWN" as an unlisted code.
#define TAVI_LIDAR_COMMAND_CASE(name, code, has_string) \
  case LidarCommandInterface::name:                     \
    return (has_string) ? #name : "UNKNOWN";
    TAVI_LIDAR_COMMAND_MAP(TAVI_LIDAR_COMMAND_CASE)
#undef TAVI_LIDAR_COMMAND_CASE
    default:
      return "UNKNOWN";
  }
}

}  // namespace tavi_lidar
