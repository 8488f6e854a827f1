/*
 * Checks the table that translates a lidar option into its pair of command codes, the write code
 * first and the read code second. One test pins down which options have an entry, the other the
 * codes that follow no simple pattern.
 */
#include <gtest/gtest.h>

#include "detail/device/lidar_option_mapper.h"

namespace tavi_lidar::detail {
namespace {

using O = LidarOption;

uint16_t setCode(O option) {
  // at() throws for an option without an entry, so a missing one fails the test instead of adding
  // itself to the map.
  return static_cast<uint16_t>(LidarOptionMapper::getCommandMap().at(option).first);
}
uint16_t getCode(O option) {
  return static_cast<uint16_t>(LidarOptionMapper::getCommandMap().at(option).second);
}

TEST(OptionMap, HoldsOptionsZeroToFortyTwo) {
  const auto& map = LidarOptionMapper::getCommandMap();
  // Together with the loop this proves the key set: 43 entries, and each value from 0 to 42 among
  // them.
  EXPECT_EQ(map.size(), 43u);
  for (uint32_t value = 0; value <= 42; ++value) {
    EXPECT_EQ(map.count(static_cast<O>(value)), 1u) << value;
  }
  EXPECT_EQ(map.count(O::WARNING_INFO), 0u);
  EXPECT_EQ(&map, &LidarOptionMapper::getCommandMap());  // built once
}

TEST(OptionMap, IrregularAndOneWayEntries) {
  struct Case {
    O option;
    uint16_t set;
    uint16_t get;
  };
  // kNoCommand marks a direction that does not exist. A read code cannot be derived from the write
  // code: the serial number is written with 0x10A but read with 0x209.
  const Case cases[] = {
      {O::IP_ADDRESS, 0x101, 0x201},
      {O::WORK_MODE, 0x108, 0x208},
      {O::INITIATE_DEVICE_CONNECTION, 0x109, kNoCommand},
      {O::SERIAL_NUMBER, 0x10A, 0x209},
      {O::REBOOT, 0x10B, kNoCommand},
      {O::ECHO_MODE, 0x10D, 0x20F},
      {O::ENABLE_STREAMING, 0x10F, kNoCommand},
      {O::FILTER_LEVEL, 0x111, 0x218},
      {O::START_MCU_UPGRADE, 0x1AB, kNoCommand},
      {O::TRANSFER_MEMS_UPGRADE_PACKAGE, 0x1C5, kNoCommand},
      {O::PRODUCT_MODEL, kNoCommand, 0x20A},
      {O::FIRMWARE_VERSION, kNoCommand, 0x20B},
      {O::SPIN_SPEED, kNoCommand, 0x210},
      {O::SPECIAL_MODE, 0x110, 0x217},
      {O::APD_TEMPERATURE, kNoCommand, 0x215},
      {O::TX_VOLTAGE, kNoCommand, 0x216},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(asStringLiteral(c.option));
    EXPECT_EQ(setCode(c.option), c.set);
    EXPECT_EQ(getCode(c.option), c.get);
  }
}

}  // namespace
}  // namespace tavi_lidar::detail
