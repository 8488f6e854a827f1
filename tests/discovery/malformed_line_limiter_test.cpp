// The limit on discovery's malformed-datagram lines, on a clock the test
// drives.

#include "detail/discovery/malformed_line_limiter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tavi_lidar::detail {
namespace {

using namespace std::chrono_literals;
using Clock = MalformedLineLimiter::Clock;

class LimiterTest : public ::testing::Test {
 protected:
  // What one report at `at` wrote.
  std::string report(MalformedLineLimiter& limiter, const std::string& source, Clock::duration at,
                     const char* message = "Received packet is too short.") {
    std::ostringstream out;
    limiter.report(source, message, start_ + at, out);
    return out.str();
  }

  const Clock::time_point start_ = Clock::now();
};

TEST_F(LimiterTest, OneLinePerSourcePerIntervalThenTheCountOnTheNextLine) {
  MalformedLineLimiter limiter;
  ASSERT_EQ(MalformedLineLimiter::kInterval, 5s);
  EXPECT_EQ(report(limiter, "10.0.0.1", 0s), "Received packet is too short.\n");
  EXPECT_EQ(report(limiter, "10.0.0.1", 1s), "");
  EXPECT_EQ(report(limiter, "10.0.0.1", 4999ms, "SRV record data too short."), "");
  // Another source has its own interval.
  EXPECT_EQ(report(limiter, "10.0.0.2", 2s), "Received packet is too short.\n");
  EXPECT_EQ(report(limiter, "10.0.0.1", 5s, "SRV record data too short."),
            "SRV record data too short. (2 similar lines suppressed)\n");
  // Nothing suppressed since: no count.
  EXPECT_EQ(report(limiter, "10.0.0.1", 11s), "Received packet is too short.\n");
  EXPECT_EQ(limiter.suppressed(), 2u);
}

TEST_F(LimiterTest, ForgetsQuietSources) {
  MalformedLineLimiter limiter;
  for (int i = 0; i < 100; ++i) {
    report(limiter, "10.0.1." + std::to_string(i), 0s);
  }
  EXPECT_EQ(limiter.sources(), 100u);
  // One of them is counted: it stays for its count.
  report(limiter, "10.0.1.50", 1s);
  limiter.forgetQuiet(start_ + 4999ms);
  EXPECT_EQ(limiter.sources(), 100u);
  // The others' intervals are over and nothing was counted; forgetting
  // stops at the first source still kept, oldest first.
  limiter.forgetQuiet(start_ + 5s);
  EXPECT_EQ(limiter.sources(), 50u);
  EXPECT_EQ(report(limiter, "10.0.1.50", 6s),
            "Received packet is too short. (1 similar line suppressed)\n");
  report(limiter, "10.0.2.1", 11s);
  EXPECT_EQ(limiter.sources(), 1u);
}

TEST_F(LimiterTest, KeepsAtMostItsBoundOldestOutWithOneLineTheFirstTime) {
  MalformedLineLimiter limiter(MalformedLineLimiter::kInterval, 3);
  for (int i = 0; i < 3; ++i) {
    report(limiter, "10.0.0." + std::to_string(i), std::chrono::milliseconds(i));
  }
  // Counted, and kept for the count.
  EXPECT_EQ(report(limiter, "10.0.0.0", 10ms), "");
  EXPECT_EQ(report(limiter, "10.0.0.3", 20ms),
            "Malformed datagrams from more than 3 sources: the oldest are forgotten.\n"
            "Received packet is too short.\n");
  EXPECT_EQ(limiter.sources(), 3u);
  EXPECT_EQ(report(limiter, "10.0.0.4", 30ms), "Received packet is too short.\n");
  EXPECT_EQ(limiter.sources(), 3u);
  // 10.0.0.0 went first (its count with it), then 10.0.0.1: both print at
  // once again; 10.0.0.3 is still limited.
  EXPECT_EQ(report(limiter, "10.0.0.0", 40ms), "Received packet is too short.\n");
  EXPECT_EQ(report(limiter, "10.0.0.3", 50ms), "");
}

TEST_F(LimiterTest, ADefaultTableStaysBoundedUnderAFloodOfSources) {
  MalformedLineLimiter limiter;
  std::ostringstream out;
  for (int i = 0; i < 200000; ++i) {
    const std::string source = "10." + std::to_string(i >> 16) + "." +
                               std::to_string((i >> 8) & 0xFF) + "." + std::to_string(i & 0xFF);
    // Two datagrams each, within the interval: one counted per source.
    limiter.report(source, "Received packet is too short.", start_, out);
    limiter.report(source, "Received packet is too short.", start_, out);
    ASSERT_LE(limiter.sources(), MalformedLineLimiter::kMaxSources);
  }
  EXPECT_EQ(limiter.sources(), MalformedLineLimiter::kMaxSources);
  EXPECT_EQ(limiter.suppressed(), 200000u);
}

}  // namespace
}  // namespace tavi_lidar::detail
