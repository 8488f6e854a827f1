/*
 * Checks the functions that turn configuration text into protocol, log level and lidar type
 * values. The rows of a local table go one by one through a single parser, and each expectation
 * carries the row's name, so a failing row neither stops nor hides the ones after it. The tests
 * share no state and can run in any order.
 */
#include "config/config_parsers.h"

#include <gtest/gtest.h>

namespace tavi_lidar::config_detail {
namespace {

// Two spellings of a name pass, all lower and all upper case. "Tcp" and " udp" both give UNKNOWN,
// since case is not folded and blanks are not trimmed.
TEST(ConfigParsersTest, ProtocolTextsAreExactLowerOrUpperCase) {
  struct Case {
    const char* name;
    const char* text;
    LidarProtocolType expected;
  } cases[] = {
      {"lower_udp", "udp", LidarProtocolType::UDP},
      {"upper_udp", "UDP", LidarProtocolType::UDP},
      {"lower_tcp", "tcp", LidarProtocolType::TCP},
      {"upper_tcp", "TCP", LidarProtocolType::TCP},
      {"mixed_case", "Tcp", LidarProtocolType::UNKNOWN},
      {"padded", " udp", LidarProtocolType::UNKNOWN},
      {"empty", "", LidarProtocolType::UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseProtocolType(c.text), c.expected) << c.name;
  }
}

// Text that is not recognised gives INFO instead of an error, so "Off" ends as INFO while "off"
// and "OFF" give OFF.
TEST(ConfigParsersTest, LogLevelTextsFallBackToInfo) {
  struct Case {
    const char* name;
    const char* text;
    LogLevel expected;
  } cases[] = {
      {"info", "info", LogLevel::INFO},
      {"warning", "warning", LogLevel::WARNING},
      {"upper_warning", "WARNING", LogLevel::WARNING},
      {"error", "error", LogLevel::ERROR},
      {"upper_error", "ERROR", LogLevel::ERROR},
      {"trace", "trace", LogLevel::TRACE},
      {"upper_trace", "TRACE", LogLevel::TRACE},
      {"debug", "debug", LogLevel::DEBUG},
      {"upper_debug", "DEBUG", LogLevel::DEBUG},
      {"critical", "critical", LogLevel::CRITICAL},
      {"upper_critical", "CRITICAL", LogLevel::CRITICAL},
      {"mixed_case", "Warning", LogLevel::INFO},
      {"short_form", "warn", LogLevel::WARNING},
      {"upper_short_form", "WARN", LogLevel::WARNING},
      {"off", "off", LogLevel::OFF},
      {"upper_off", "OFF", LogLevel::OFF},
      {"mixed_case_off", "Off", LogLevel::INFO},
      {"empty", "", LogLevel::INFO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLogLevel(c.text), c.expected) << c.name;
  }
}

// Unlike the two parsers above, this one ignores case, but the underscore is still required:
// "single-line" gives UNKNOWN.
TEST(ConfigParsersTest, LidarTypeTextsIgnoreCase) {
  struct Case {
    const char* name;
    const char* text;
    LidarType expected;
  } cases[] = {
      {"lower", "single_line", LidarType::SINGLE_LINE},
      {"upper", "SINGLE_LINE", LidarType::SINGLE_LINE},
      {"mixed", "Single_Line", LidarType::SINGLE_LINE},
      {"multi", "multi_line", LidarType::MULTI_LINE},
      {"multi_mixed", "Multi_Line", LidarType::MULTI_LINE},
      {"hyphen", "single-line", LidarType::UNKNOWN},
      {"empty", "", LidarType::UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseLidarType(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tavi_lidar::config_detail
