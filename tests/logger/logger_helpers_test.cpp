/*
 * Checks the logger's two conversions: log levels to those of spdlog, and a time to local calendar
 * fields, including the input each cannot convert.
 */
#include "detail/logger/logger_helpers.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavi_lidar {
namespace {

TEST(LoggerHelpersTest, LevelMapping) {
  struct Case {
    const char* name;
    LogLevel level;
    spdlog::level::level_enum expected;
  } cases[] = {
      {"info", LogLevel::INFO, spdlog::level::info},
      {"warning", LogLevel::WARNING, spdlog::level::warn},
      {"error", LogLevel::ERROR, spdlog::level::err},
      {"trace", LogLevel::TRACE, spdlog::level::trace},
      {"debug", LogLevel::DEBUG, spdlog::level::debug},
      {"critical", LogLevel::CRITICAL, spdlog::level::critical},
      {"off", LogLevel::OFF, spdlog::level::off},
      {"outside_the_enumeration", static_cast<LogLevel>(7), spdlog::level::info},
      {"far_outside", static_cast<LogLevel>(0xFFFFFFFFu), spdlog::level::info},
  };
  // Values outside the enumeration must come out as info, so a bad level neither silences the log
  // nor reaches spdlog as an invalid number.
  for (const auto& c : cases) {
    EXPECT_EQ(LogLevelToSpdlogLevel(c.level), c.expected) << c.name;
  }
}

TEST(LoggerHelpersTest, LocalTimeMatchesTheSystemConversion) {
  const std::time_t time = 1714564800;  // 2024-05-01 12:00:00 UTC
  std::tm expected{};
  // The expected fields come from the system in the machine's own time zone, so the test does not
  // depend on where it runs.
  ASSERT_NE(localtime_r(&time, &expected), nullptr);
  const std::tm local = safeLocaltime(time);
  EXPECT_EQ(local.tm_year, expected.tm_year);
  EXPECT_EQ(local.tm_yday, expected.tm_yday);
  EXPECT_EQ(local.tm_hour, expected.tm_hour);
  EXPECT_EQ(local.tm_min, expected.tm_min);
  EXPECT_EQ(local.tm_sec, expected.tm_sec);
}

TEST(LoggerHelpersTest, FailedLocalTimeIsAllZero) {
  // The year of this time does not fit in an int.
  const std::tm local = safeLocaltime(std::numeric_limits<std::time_t>::max());
  EXPECT_EQ(local.tm_year, 0);
  // A converted date has a day from 1 to 31, so day 0 marks the failure; year 0 alone could also
  // mean 1900.
  EXPECT_EQ(local.tm_mday, 0);
  EXPECT_EQ(local.tm_hour, 0);
  EXPECT_EQ(local.tm_sec, 0);
}

}  // namespace
}  // namespace tavi_lidar
