// The fleet settings of the network configuration: defaults that keep a
// private loop and the 16 MiB pool, JSON keys, and their bounds.

#include <gtest/gtest.h>
#include <tavi_lidar/network_config.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

using tavi_lidar::NetworkConfig;

TEST(TransportSettings, JsonKeysAndBounds) {
  struct Case {
    const char* json;
    std::optional<uint64_t> pool;  // nullopt: the text is refused
    std::optional<uint32_t> threads;
  };
  const Case cases[] = {
      {R"({"port": 2401})", 16777216, 0},
      {R"({"receive_pool_bytes": 65536, "transport_threads": 2})", 65536, 2},
      {R"({"single_port_mode": false, "transport_threads": 64})", 16777216, 64},
      {R"({"receive_pool_bytes": 65535})", std::nullopt, std::nullopt},
      {R"({"receive_pool_bytes": -1})", std::nullopt, std::nullopt},
      {R"({"receive_pool_bytes": "big"})", std::nullopt, std::nullopt},
      {R"({"receive_pool_bytes": true})", std::nullopt, std::nullopt},
      {R"({"transport_threads": 65})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    NetworkConfig config;
    if (!c.pool) {
      testing::internal::CaptureStderr();
      EXPECT_THROW(config.loadFromJsonString(c.json), std::runtime_error);
      EXPECT_NE(testing::internal::GetCapturedStderr(), "");
      continue;
    }
    config.loadFromJsonString(c.json);
    EXPECT_EQ(config.getReceivePoolBytes(), *c.pool);
    EXPECT_EQ(config.getTransportThreads(), *c.threads);
  }
}

TEST(TransportSettings, SettersRefuseValuesOutsideTheirBounds) {
  NetworkConfig config;
  EXPECT_EQ(config.getReceivePoolBytes(), NetworkConfig::kDefaultReceivePoolBytes);
  EXPECT_EQ(config.getTransportThreads(), 0u);
  EXPECT_THROW(config.setReceivePoolBytes(NetworkConfig::kMinReceivePoolBytes - 1),
               std::invalid_argument);
  EXPECT_THROW(config.setReceivePoolBytes(NetworkConfig::kMaxReceivePoolBytes + 1),
               std::invalid_argument);
  EXPECT_THROW(config.setTransportThreads(NetworkConfig::kMaxTransportThreads + 1),
               std::invalid_argument);
  config.setReceivePoolBytes(NetworkConfig::kMinReceivePoolBytes);
  config.setTransportThreads(3);
  EXPECT_EQ(config.getReceivePoolBytes(), NetworkConfig::kMinReceivePoolBytes);
  EXPECT_EQ(config.getTransportThreads(), 3u);
}

}  // namespace
