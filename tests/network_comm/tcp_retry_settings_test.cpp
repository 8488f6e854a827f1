// The TCP reconnection back-off's settings: JSON keys, setters, bounds, and
// the sequence of waits they give.

#include <gtest/gtest.h>
#include <tavi_lidar/network_config.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "detail/network_comm/tcp_retry_delays.h"

namespace tavi_lidar {
namespace {

TEST(TcpRetrySettings, JsonKeysAndBounds) {
  struct Case {
    const char* json;
    std::optional<uint32_t> first;  // nullopt: the text is refused
    // Stays 0 in the refused rows, where the loop never reads it.
    uint32_t max = 0;
  };
  // A key left out keeps its default, so a text with only a port gives 100 and 2000. The values 10
  // and 60000 load, while 9 and 60001, one step past them, are refused. A maximum of 20 under a
  // first wait of 500 loads as written.
  const Case cases[] = {
      {R"({"port": 2401})", 100, 2000},
      {R"({"tcp_retry_first_ms": 10, "tcp_retry_max_ms": 40})", 10, 40},
      {R"({"tcp_retry_max_ms": 60000})", 100, 60000},
      {R"({"tcp_retry_first_ms": 500, "tcp_retry_max_ms": 20})", 500, 20},
      {R"({"tcp_retry_first_ms": 9})", std::nullopt},
      {R"({"tcp_retry_max_ms": 60001})", std::nullopt},
      {R"({"tcp_retry_first_ms": -1})", std::nullopt},
      {R"({"tcp_retry_first_ms": "1s"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    NetworkConfig config;
    if (!c.first) {
      // A refusal has to write to stderr as well as throw. gtest allows one stderr capture at a
      // time, so this branch ends its own before it continues.
      testing::internal::CaptureStderr();
      EXPECT_THROW(config.loadFromJsonString(c.json), std::runtime_error);
      EXPECT_NE(testing::internal::GetCapturedStderr(), "");
      continue;
    }
    testing::internal::CaptureStderr();
    config.loadFromJsonString(c.json);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no unknown key";
    EXPECT_EQ(config.getTcpRetryFirstMs(), *c.first);
    EXPECT_EQ(config.getTcpRetryMaxMs(), c.max);
  }
}

TEST(TcpRetrySettings, TheSetterRefusesDelaysOutsideTheBounds) {
  NetworkConfig config;
  // Each pair breaks one bound and keeps its other value legal.
  for (const auto& [first, max] : {std::pair{9u, 100u}, std::pair{100u, 60001u}}) {
    EXPECT_THROW(config.setTcpRetryDelays(first, max), std::invalid_argument);
  }
  EXPECT_EQ(config.getTcpRetryFirstMs(), NetworkConfig::kDefaultTcpRetryFirstMs);
  // A refused call must not store half of its pair: had the first one kept its legal maximum, this
  // would read 100.
  EXPECT_EQ(config.getTcpRetryMaxMs(), NetworkConfig::kDefaultTcpRetryMaxMs);
  config.setTcpRetryDelays(20, 80);
  EXPECT_EQ(config.getTcpRetryFirstMs(), 20u);
  EXPECT_EQ(config.getTcpRetryMaxMs(), 80u);
}

// The waits after the first: doubled, never past the ceiling; a maximum
// below the first wait holds every wait at the first.
TEST(TcpRetrySettings, WaitsDoubleUpToTheCeiling) {
  struct Case {
    detail::TCPRetryDelays delays;
    std::vector<uint64_t> waits;
  };
  const Case cases[] = {
      {{}, {100, 200, 400, 800, 1600, 2000, 2000}},
      {{10, 40}, {10, 20, 40, 40}},
      {{30, 100}, {30, 60, 100, 100}},
      {{500, 20}, {500, 500, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delays.first_ms);
    // The list starts with the first wait, and each later one is computed from the wait before it.
    // With the defaults, 1600 doubles to 3200 and is cut to 2000.
    std::vector<uint64_t> waits{c.delays.first_ms};
    while (waits.size() < c.waits.size()) {
      waits.push_back(c.delays.after(waits.back()));
    }
    EXPECT_EQ(waits, c.waits);
  }
}

}  // namespace
}  // namespace tavi_lidar
