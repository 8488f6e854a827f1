#include <gtest/gtest.h>
#include <tavi_lidar/command_interface.h>

#include <cstring>
#include <vector>

namespace tavi_lidar {
namespace {

TEST(Crc8, KnownValues) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(calcCrc8(abc, 3), 0x12);
  EXPECT_EQ(calcCrc8(nullptr, 0), 0x00);
  // A single byte i yields table entry i.
  const uint8_t one = 1;
  const uint8_t two = 2;
  EXPECT_EQ(calcCrc8(&one, 1), 0x4D);
  EXPECT_EQ(calcCrc8(&two, 1), 0x9A);
}

TEST(Crc8, LengthIsReducedModulo256) {
  std::vector<uint8_t> buffer(300);
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  // 300 mod 256 = 44: the CRC of the whole buffer is the CRC of its first 44 bytes.
  EXPECT_EQ(calcCrc8(buffer.data(), static_cast<uint8_t>(buffer.size())),
            calcCrc8(buffer.data(), 44));
  EXPECT_NE(calcCrc8(buffer.data(), 44), calcCrc8(buffer.data(), 45));
}

}  // namespace
}  // namespace tavi_lidar
