/*
 * Checks the conversion between dotted IPv4 text and a 32-bit integer in both directions, and the
 * one error text for anything else.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/option_utils.h>

#include <stdexcept>

namespace tavi_lidar {
namespace {

TEST(IpAddress, ConvertsInMemoryOrder) {
  // The first octet, 192 or 0xC0, becomes the lowest byte and the last, 100 or 0x64, the highest.
  EXPECT_EQ(ipAddrToInt("192.168.1.100"), 1677830336u);  // 0x6401A8C0
  EXPECT_EQ(intToIpAddr(1677830336u), "192.168.1.100");
  EXPECT_EQ(intToIpAddr(0), "0.0.0.0");
  EXPECT_EQ(intToIpAddr(ipAddrToInt("255.255.255.0")), "255.255.255.0");
}

TEST(IpAddress, RejectsWhatIsNotDottedIpv4) {
  for (const char* text : {"1.2.3.4.5", "1.2.3.256", "lidar.local", "", "1.2.3", " 1.2.3.4"}) {
    try {
      ipAddrToInt(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid IP address");
    }
  }
}

}  // namespace
}  // namespace tavi_lidar
