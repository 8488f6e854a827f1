/*
 * Checks how NetworkConfig reads JSON in its two modes: one port for everything, or a separate
 * port for each channel. Accepted texts are loaded into a prepared object and judged through its
 * getters, which also shows what an absent key does to older values. Rejected texts go through the
 * helpers of config_test_support.h, which expect a std::runtime_error and its message. The last
 * test looks at the object after such a failure and finds it partly updated.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/network_config.h>

#include <array>

#include "config/config_test_support.h"

namespace tavi_lidar {
namespace {

// The channels that get a port when single_port_mode is false. RESERVED is left out because
// loading gives it no entry, which the separate-port test checks.
constexpr std::array<LidarChannelType, 4> kLoadedChannels{
    LidarChannelType::COMMAND, LidarChannelType::POINT_CLOUD, LidarChannelType::IMU,
    LidarChannelType::LOG};

// A fraction is cut off before the range check, so 65535.9 becomes 65535 and passes, whereas
// 65536.5 is still 65536 and fails in the failure test below. Protocol names work in all lower or
// all upper case; "Tcp" gives UNKNOWN and not the UDP default.
TEST(NetworkConfigJsonTest, SinglePortValues) {
  struct Case {
    const char* name;
    const char* json;
    std::string ip;
    LidarProtocolType protocol;
    uint16_t port;
  } cases[] = {
      {"empty_object", "{}", "192.168.1.100", LidarProtocolType::UDP, 2401},
      {"array", "[1, 2]", "192.168.1.100", LidarProtocolType::UDP, 2401},
      {"bare_number", "42", "192.168.1.100", LidarProtocolType::UDP, 2401},
      {"all_keys", R"({"ip": "127.0.0.5", "protocol": "tcp", "port": 2500})", "127.0.0.5",
       LidarProtocolType::TCP, 2500},
      {"port_top_of_range", R"({"port": 65535})", "192.168.1.100", LidarProtocolType::UDP, 65535},
      {"port_fraction_dropped_at_top", R"({"port": 65535.9})", "192.168.1.100",
       LidarProtocolType::UDP, 65535},
      {"port_fraction_dropped", R"({"port": 2402.9})", "192.168.1.100", LidarProtocolType::UDP,
       2402},
      {"port_from_boolean", R"({"port": true})", "192.168.1.100", LidarProtocolType::UDP, 1},
      {"protocol_mixed_case", R"({"protocol": "Tcp"})", "192.168.1.100", LidarProtocolType::UNKNOWN,
       2401},
      {"protocol_upper_case", R"({"protocol": "TCP"})", "192.168.1.100", LidarProtocolType::TCP,
       2401},
      {"unknown_keys_ignored", R"({"speed": "fast", "port": 2600})", "192.168.1.100",
       LidarProtocolType::UDP, 2600},
  };
  for (const auto& c : cases) {
    // Start from values that differ from every default, so a default that is
    // not applied shows.
    NetworkConfig config(LidarType::MULTI_LINE, LidarProtocolType::TCP, "10.0.0.1", 9999);
    config.loadFromJsonString(c.json);
    EXPECT_EQ(config.getIp(), c.ip) << c.name;
    EXPECT_EQ(config.getProtocolType(), c.protocol) << c.name;
    EXPECT_EQ(config.getPort(), c.port) << c.name;
    EXPECT_TRUE(config.isSinglePort()) << c.name;
    // The object starts without channel entries, and a single-port load must not create any.
    for (auto channel : kLoadedChannels) {
      EXPECT_FALSE(config.hasChannel(channel)) << c.name;
    }
  }
}

TEST(NetworkConfigJsonTest, SeparatePortsDefaultTo2401AndKeepTheSinglePort) {
  NetworkConfig config(LidarType::SINGLE_LINE, LidarProtocolType::UDP, "127.0.0.1", 1234);
  // Only the command port is given. The other three fall back to 2401, not to the 1234 the object
  // already holds as its single port.
  config.loadFromJsonString(R"({"single_port_mode": false, "command_port": 9000})");

  EXPECT_EQ(config.getPort(LidarChannelType::COMMAND), 9000);
  EXPECT_EQ(config.getPort(LidarChannelType::POINT_CLOUD), 2401);
  EXPECT_EQ(config.getPort(LidarChannelType::IMU), 2401);
  EXPECT_EQ(config.getPort(LidarChannelType::LOG), 2401);
  EXPECT_FALSE(config.hasChannel(LidarChannelType::RESERVED));
  // Separate-port mode leaves the single port untouched, so the constructor's value survives the
  // load.
  EXPECT_EQ(config.getPort(), 1234);
  EXPECT_FALSE(config.isSinglePort());
}

// Loading twice into one object shows that the channel entries outlive a change of mode. An
// existing entry therefore doesn't prove that separate ports are in use; isSinglePort() tells.
TEST(NetworkConfigJsonTest, SinglePortTextLeavesAnEarlierChannelMap) {
  NetworkConfig config;
  config.loadFromJsonString(
      R"({"single_port_mode": false, "command_port": 9000, "point_cloud_port": 9001,
          "imu_port": 9003, "log_port": 9004})");
  // Without single_port_mode the text counts as single-port, so this load flips the mode back and
  // sets 2500, but does not clear the four entries.
  config.loadFromJsonString(R"({"port": 2500})");

  EXPECT_EQ(config.getPort(), 2500);
  EXPECT_EQ(config.getPort(LidarChannelType::POINT_CLOUD), 9001);
  EXPECT_EQ(config.getPort(LidarChannelType::LOG), 9004);
  EXPECT_TRUE(config.isSinglePort());
}

// The large numbers catch narrowing before the check: cut to 16 bits, 70000 would become 4464,
// 65536 would become 0, and 18446744073709551615 would become 65535, which all look like valid
// ports. The message has to quote the number as it was parsed, so 1e20 appears as 1e+20.
TEST(NetworkConfigJsonTest, FailuresAreWrittenThenThrown) {
  struct Case {
    const char* name;
    const char* json;
    const char* text;
  } cases[] = {
      {"single_port_mode_as_string", R"({"single_port_mode": "false"})",
       "Type error in JSON config: [json.exception.type_error.302] type must be boolean, but is "
       "string"},
      {"ip_as_number", R"({"ip": 5})",
       "Type error in JSON config: [json.exception.type_error.302] type must be string, but is "
       "number"},
      {"port_as_string", R"({"port": "2401"})",
       "Type error in JSON config: [json.exception.type_error.302] type must be number, but is "
       "string"},
      {"channel_port_as_object", R"({"single_port_mode": false, "imu_port": {}})",
       "Type error in JSON config: [json.exception.type_error.302] type must be number, but is "
       "object"},
      {"port_above_range", R"({"port": 70000})",
       "Type error in JSON config: value 70000 of key 'port' is outside 0 to 65535"},
      {"negative_port", R"({"port": -1})",
       "Type error in JSON config: value -1 of key 'port' is outside 0 to 65535"},
      {"port_above_range_after_dropping_fraction", R"({"port": 65536.5})",
       "Type error in JSON config: value 65536.5 of key 'port' is outside 0 to 65535"},
      {"port_beyond_any_integer", R"({"port": 1e20})",
       "Type error in JSON config: value 1e+20 of key 'port' is outside 0 to 65535"},
      {"port_beyond_signed_64_bits", R"({"port": 18446744073709551615})",
       "Type error in JSON config: value 18446744073709551615 of key 'port' is outside 0 to 65535"},
      {"channel_port_above_range", R"({"single_port_mode": false, "log_port": 65536})",
       "Type error in JSON config: value 65536 of key 'log_port' is outside 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkConfig config;
    tavi_test::expectReportedFailure<std::runtime_error>([&] { config.loadFromJsonString(c.json); },
                                                         c.text);
  }
}

// The parser takes strict JSON, so trailing commas and comments are errors. 1e400 is well formed
// but too large for a double; the parser itself refuses it, so it carries the parse prefix and not
// the type error one.
TEST(NetworkConfigJsonTest, InvalidJsonIsAParseError) {
  struct Case {
    const char* name;
    const char* json;
    const char* prefix;
  } cases[] = {
      {"trailing_comma", R"({"ip": "127.0.0.1",})",
       "Error parsing JSON config string: [json.exception.parse_error.101] parse error at line 1"},
      {"comment", "{\"ip\": \"127.0.0.1\" /* lab */}",
       "Error parsing JSON config string: [json.exception.parse_error.101] parse error at line 1"},
      {"empty_text", "",
       "Error parsing JSON config string: [json.exception.parse_error.101] parse error at line 1"},
      {"number_beyond_double", R"({"port": 1e400})",
       "Error parsing JSON config string: [json.exception.out_of_range.406] number overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkConfig config;
    // The rest of the message depends on where and how parsing stopped, so only the prefix is
    // compared.
    tavi_test::expectReportedFailureStartingWith<std::runtime_error>(
        [&] { config.loadFromJsonString(c.json); }, c.prefix);
  }
}

// A failed load is not rolled back. The ip is read before the protocol, so it already has its new
// value when the number 6 is refused as a protocol.
TEST(NetworkConfigJsonTest, FieldsReadBeforeAFailingKeyKeepTheirNewValues) {
  NetworkConfig config;
  const auto failure = tavi_test::captureFailure<std::runtime_error>(
      [&] { config.loadFromJsonString(R"({"ip": "127.0.0.9", "protocol": 6})"); });
  // Stops here if nothing was thrown, since the values below only mean something after a failure.
  ASSERT_TRUE(failure.thrown);
  EXPECT_EQ(config.getIp(), "127.0.0.9");
  // Not UDP, which an absent protocol key would have given.
  EXPECT_EQ(config.getProtocolType(), LidarProtocolType::UNKNOWN);
}

}  // namespace
}  // namespace tavi_lidar
