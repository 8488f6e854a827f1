// The fleet settings of the network configuration: defaults that keep a
// private loop and the 16 MiB pool, JSON keys, and their bounds.

#include <gtest/gtest.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/network_config.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using tavi_lidar::NetworkConfig;

// Each row's text goes into a fresh configuration. A refused text must throw std::runtime_error
// and also print something on standard error; an accepted one has all three settings compared, so
// a key the text leaves out is checked at its default.
TEST(TransportSettings, JsonKeysAndBounds) {
  struct Case {
    const char* json;
    std::optional<uint64_t> pool;  // nullopt: the text is refused
    // Read only in rows that set pool, so the two are given or left empty together.
    std::optional<uint32_t> threads;
    uint32_t batch_us = 0;
  };
  // Limits are tested from both sides: 65536 pool bytes pass and 65535 do not, 64 threads pass and
  // 65 do not, 100000 microseconds pass and 100001 do not. The other refused rows hold negative
  // numbers or values of the wrong JSON type.
  const Case cases[] = {
      {R"({"port": 2401})", 16777216, 0},
      {R"({"receive_pool_bytes": 65536, "transport_threads": 2})", 65536, 2},
      {R"({"single_port_mode": false, "transport_threads": 64})", 16777216, 64},
      {R"({"transport_threads": 4, "receive_batch_us": 1000})", 16777216, 4, 1000},
      {R"({"receive_batch_us": 100000})", 16777216, 0, 100000},
      {R"({"receive_batch_us": 100001})", std::nullopt, std::nullopt},
      {R"({"receive_batch_us": -1})", std::nullopt, std::nullopt},
      {R"({"receive_batch_us": "1ms"})", std::nullopt, std::nullopt},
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
      // Going on to the comparisons would dereference the empty optionals.
      continue;
    }
    config.loadFromJsonString(c.json);
    EXPECT_EQ(config.getReceivePoolBytes(), *c.pool);
    EXPECT_EQ(config.getTransportThreads(), *c.threads);
    EXPECT_EQ(config.getReceiveBatchUs(), c.batch_us);
  }
}

// The setters signal a refused value with std::invalid_argument, unlike the JSON loader's
// std::runtime_error.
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
  EXPECT_EQ(config.getReceiveBatchUs(), 0u);
  EXPECT_THROW(config.setReceiveBatchUs(NetworkConfig::kMaxReceiveBatchUs + 1),
               std::invalid_argument);
  // The bounds are inclusive: the smallest pool and the longest batch are stored as given.
  config.setReceivePoolBytes(NetworkConfig::kMinReceivePoolBytes);
  config.setTransportThreads(3);
  config.setReceiveBatchUs(NetworkConfig::kMaxReceiveBatchUs);
  EXPECT_EQ(config.getReceivePoolBytes(), NetworkConfig::kMinReceivePoolBytes);
  EXPECT_EQ(config.getTransportThreads(), 3u);
  EXPECT_EQ(config.getReceiveBatchUs(), NetworkConfig::kMaxReceiveBatchUs);
}

// The single-device file reads its network table with the same vocabulary.
TEST(TransportSettings, DeviceFileNetworkTableCarriesReceiveBatching) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path =
      ::testing::TempDir() + "batching_" + std::to_string(::getpid()) + ".toml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the configuration reads it.
  std::ofstream(path) << "[device.a]\nname = \"a\"\ntype = \"single_line\"\n"
                         "[device.a.network]\nip = \"127.0.0.1\"\ntransport_threads = 2\n"
                         "receive_batch_us = 750\n";
  const tavi_lidar::DeviceConfig config(path);
  // Removed ahead of the checks, so that a failing ASSERT, which returns at once, leaves no file
  // behind.
  std::remove(path.c_str());
  ASSERT_NE(config.getNetworkConfig(), nullptr);
  EXPECT_EQ(config.getNetworkConfig()->getTransportThreads(), 2u);
  EXPECT_EQ(config.getNetworkConfig()->getReceiveBatchUs(), 750u);
}

// The builder's setting reaches the network configuration it builds with,
// whether that came from JSON text or from the builder's own defaults.
TEST(TransportSettings, BuilderSetsReceiveBatching) {
  using std::chrono::microseconds;
  for (const bool from_json : {false, true}) {
    SCOPED_TRACE(from_json ? "network from JSON" : "default network");
    tavi_lidar::DeviceConfigBuilder builder;
    builder.setDeviceName("a").setIP("127.0.0.1").setPort(9);
    if (from_json) {
      // This text has no receive_batch_us, so the 2500 expected below can come only from the
      // builder's setter.
      builder.setNetworkConfigJsonString(R"({"ip": "127.0.0.1", "transport_threads": 2})");
    }
    // Whatever building prints is captured and dropped; this test does not check it.
    testing::internal::CaptureStderr();
    const auto config = builder.setReceiveBatch(microseconds(2500)).build();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(config->getNetworkConfig()->getReceiveBatchUs(), 2500u);
  }
  tavi_lidar::DeviceConfigBuilder builder;
  // One microsecond outside each end of the range: -1 and 100001. The duration type is signed, so
  // the negative value reaches the setter unchanged.
  for (const auto batch : {microseconds(-1), microseconds(NetworkConfig::kMaxReceiveBatchUs + 1)}) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(builder.setReceiveBatch(batch), std::invalid_argument);
    // Searched for as a part of the output, so text around it does not matter. The limit is
    // spelled out here, so a change to kMaxReceiveBatchUs must be matched in this text and in the
    // JSON rows.
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "DeviceConfigBuilder: receive batch must be between 0 and 100000 microseconds"),
              std::string::npos);
  }
}

}  // namespace
