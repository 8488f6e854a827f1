/*
 * Pins down the text given for options, statuses, lidar types and command codes, and the numbers
 * and sizes behind the enumerations. A value without a text yields "UNKNOWN", so these functions
 * can be called with a number cast straight to the enumeration.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/types.h>

namespace tavi_lidar {
namespace {

TEST(StringForms, Options) {
  EXPECT_EQ(asStringLiteral(LidarOption::IP_ADDRESS), "IP_ADDRESS");
  EXPECT_EQ(asStringLiteral(LidarOption::SPECIAL_MODE), "SPECIAL_MODE");  // 40
  EXPECT_EQ(asStringLiteral(LidarOption::TX_VOLTAGE), "TX_VOLTAGE");      // 42
  // This is a named option, yet it has no text: the texts end at 42, so 43 is answered like the
  // undefined 44.
  EXPECT_EQ(asStringLiteral(LidarOption::WARNING_INFO), "UNKNOWN");       // 43
  EXPECT_EQ(asStringLiteral(static_cast<LidarOption>(44)), "UNKNOWN");
}

TEST(StringForms, StatusAndType) {
  EXPECT_EQ(asStringLiteral(Status::OK), "OK");
  EXPECT_EQ(asStringLiteral(Status::INTERNAL_ERROR), "INTERNAL_ERROR");
  EXPECT_EQ(asStringLiteral(static_cast<Status>(7)), "UNKNOWN");
  EXPECT_EQ(asStringLiteral(LidarType::SINGLE_LINE), "SINGLE_LINE");
  EXPECT_EQ(asStringLiteral(LidarType::MULTI_LINE), "MULTI_LINE");
  EXPECT_EQ(asStringLiteral(static_cast<LidarType>(2)), "UNKNOWN");
  EXPECT_EQ(asStringLiteral(static_cast<LidarType>(200)), "UNKNOWN");
}

TEST(StringForms, CommandCodes) {
  struct Case {
    uint16_t code;
    const char* text;
  };
  // 0x110 and 0x217 are the codes the option map uses for SPECIAL_MODE, but they have no text of
  // their own. The rows on either side, 0x10F with 0x111 and 0x218, show that the gap is confined
  // to them.
  const Case cases[] = {
      {0x101, "SET_IP_ADDR"},
      {0x10F, "ENABLE_STREAMING"},
      {0x110, "UNKNOWN"},
      {0x111, "SET_FILTER_LEVEL"},
      {0x1C5, "TRANSFER_MEMS_UPGRADE_PACKAGE"},
      {0x209, "GET_SERIAL_NUMBER"},
      {0x217, "UNKNOWN"},
      {0x218, "GET_FILTER_LEVEL"},
      {0x300, "UNKNOWN"},
      {0xFFFF, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asStringLiteral(static_cast<LidarCommandInterface>(c.code)), c.text) << c.code;
  }
}

TEST(Enumerations, WireValuesAndWidths) {
  // Checked while compiling, so a changed underlying type stops the build. Two bytes for a command
  // code match the width of the code field in a command packet.
  static_assert(sizeof(LidarType) == 1);
  static_assert(sizeof(LidarProtocolType) == 4 && sizeof(LidarChannelType) == 4);
  static_assert(sizeof(LidarCommandInterface) == 2);
  // The numbers are written out so that inserting or reordering an enumerator shows up here as a
  // failure.
  EXPECT_EQ(static_cast<int>(LidarProtocolType::UNKNOWN), 255);
  EXPECT_EQ(static_cast<int>(LidarChannelType::LOG), 4);
  EXPECT_EQ(static_cast<int>(LidarStreamType::SCAN), 3);
  EXPECT_EQ(static_cast<int>(LidarFrameType::UNKNOWN), 255);
  EXPECT_EQ(static_cast<int>(LogLevel::CRITICAL), 5);
  EXPECT_EQ(static_cast<int>(LidarOption::WARNING_INFO), 43);
  EXPECT_EQ(static_cast<int>(LidarPacketType::SCAN_DATA), 2);
}

}  // namespace
}  // namespace tavi_lidar
