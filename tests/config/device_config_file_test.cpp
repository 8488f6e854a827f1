/*
 * Checks how DeviceConfig reads a TOML file. Each test writes a small file into its own scratch
 * directory, constructs a DeviceConfig from the path, and then looks at the getters or at the
 * failure. The constructor visits the tables under "device" in key order, lets each overwrite what
 * came before, and reads the "logging" section of the same file. A value of the wrong type or out
 * of range is thrown as std::runtime_error, with the key path and the file in the text, and the
 * same text goes to standard error.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/device_config.h>

#include "config/config_test_support.h"

namespace tavi_lidar {
namespace {

// GoogleTest makes a new fixture object for each test, so no test sees a file left by another.
class DeviceConfigFileTest : public testing::Test {
 protected:
  // The file name is fixed, so a second call within a test replaces the first file. Construct the
  // configuration before writing again.
  std::string write(const std::string& toml) { return dir_.write("device.toml", toml); }

  tavi_test::TempDir dir_;
};

TEST_F(DeviceConfigFileTest, OneEntryWithNetwork) {
  const DeviceConfig config(write(R"(
[device.front]
name = "front"
type = "single_line"
enable_heartbeat = true

[device.front.network]
ip = "127.0.0.2"
port = 2500
)"));

  EXPECT_EQ(config.getDeviceName(), "front");
  EXPECT_EQ(config.getLidarType(), LidarType::SINGLE_LINE);
  EXPECT_TRUE(config.getParams().enable_heartbeat);
  // The file sets none of the next three values, so these are the defaults: 3 failures, 3000 ms
  // between heartbeats and 1000 ms for options.
  EXPECT_EQ(config.getParams().max_heartbeat_fail_allowed, 3);
  EXPECT_EQ(config.getParams().heartbeat_interval_ms, 3000);
  EXPECT_EQ(config.getOptionTimeout().count(), 1000);
  EXPECT_EQ(config.getParams().protocol, LidarProtocolType::UDP);
  ASSERT_NE(config.getNetworkConfig(), nullptr);
  EXPECT_EQ(config.getNetworkConfig()->getIp(), "127.0.0.2");
  EXPECT_EQ(config.getNetworkConfig()->getPort(), 2500);
  EXPECT_TRUE(config.getNetworkConfig()->isSinglePort());
  EXPECT_EQ(config.getProtocolType(), LidarProtocolType::UDP);
  // Without a logging section the pointer stays null. DeviceConfigBuilder differs here, as it puts
  // in a default.
  EXPECT_EQ(config.getLoggerConfig(), nullptr);
}

// Both entries feed one configuration. Entry a sets the type, the limit of 7, the 1500 ms timeout
// and the TCP network; entry b then replaces the name alone, and all that b does not mention is
// kept from a.
TEST_F(DeviceConfigFileTest, LaterEntriesOverwriteKeyByKeyInKeyOrder) {
  // Written b first: the entries are visited by key, so b still comes last.
  const DeviceConfig config(write(R"(
[device.b]
name = "b"

[device.a]
name = "a"
type = "multi_line"
max_heartbeat_fail_allowed = 7
option_timeout_ms = 1500

[device.a.network]
protocol = "tcp"
port = 2600
)"));

  EXPECT_EQ(config.getDeviceName(), "b");
  EXPECT_EQ(config.getLidarType(), LidarType::MULTI_LINE);
  EXPECT_EQ(config.getParams().max_heartbeat_fail_allowed, 7);
  EXPECT_EQ(config.getOptionTimeout().count(), 1500);
  EXPECT_EQ(config.getParams().protocol, LidarProtocolType::TCP);
  ASSERT_NE(config.getNetworkConfig(), nullptr);
  EXPECT_EQ(config.getNetworkConfig()->getPort(), 2600);
}

// The first three rows hold a name in a place that is not read: directly under [device], in an
// array of tables, and in another section. They end with the defaults and without an error. A
// missing type gives SINGLE_LINE, whereas one that is present but not recognised gives UNKNOWN.
TEST_F(DeviceConfigFileTest, ValuesAndWhatIsNotRead) {
  struct Case {
    const char* name;
    const char* toml;
    std::string device_name;
    LidarType type;
    int64_t heartbeat_interval_ms;
    bool has_network;
    bool has_logger;
  } cases[] = {
      {"plain_key_under_device", "[device]\nname = \"x\"\n", "", LidarType::SINGLE_LINE, 3000,
       false, false},
      {"array_of_device_tables", "[[device]]\nname = \"x\"\n", "", LidarType::SINGLE_LINE, 3000,
       false, false},
      {"no_device_section", "[other]\nname = \"x\"\n", "", LidarType::SINGLE_LINE, 3000, false,
       false},
      {"interval_fraction_dropped", "[device.a]\nheartbeat_interval_ms = 2500.7\n", "",
       LidarType::SINGLE_LINE, 2500, false, false},
      {"no_type_is_single_line", "[device.a]\nname = \"n\"\n", "n", LidarType::SINGLE_LINE, 3000,
       false, false},
      {"unknown_type", "[device.a]\ntype = \"single-line\"\n", "", LidarType::UNKNOWN, 3000, false,
       false},
  };
  for (const auto& c : cases) {
    // Reads the file within the same pass of the loop, before the next row overwrites it.
    const DeviceConfig config(write(c.toml));
    EXPECT_EQ(config.getDeviceName(), c.device_name) << c.name;
    EXPECT_EQ(config.getLidarType(), c.type) << c.name;
    EXPECT_EQ(config.getParams().heartbeat_interval_ms, c.heartbeat_interval_ms) << c.name;
    EXPECT_EQ(config.getNetworkConfig() != nullptr, c.has_network) << c.name;
    EXPECT_EQ(config.getLoggerConfig() != nullptr, c.has_logger) << c.name;
  }
}

TEST_F(DeviceConfigFileTest, NetworkThatIsNotATableGivesADefaultNetwork) {
  // The key being there is enough to create a network configuration, even though 5 holds nothing
  // to read. With no such key the pointer would be null, as in the table above.
  const DeviceConfig config(write("[device.a]\nnetwork = 5\n"));
  ASSERT_NE(config.getNetworkConfig(), nullptr);
  EXPECT_EQ(config.getNetworkConfig()->getIp(), "192.168.1.100");
  EXPECT_EQ(config.getNetworkConfig()->getPort(), 2401);
  EXPECT_EQ(config.getParams().protocol, LidarProtocolType::UDP);
}

TEST_F(DeviceConfigFileTest, LoggingSectionIsReadFromTheSameFile) {
  const DeviceConfig config(write("[device.a]\nname = \"n\"\n[logging]\nmax_file_num = 4\n"));
  ASSERT_NE(config.getLoggerConfig(), nullptr);
  EXPECT_EQ(config.getLoggerConfig()->getMaxLogFileNum(), 4u);
  // A logging section that does not name a directory falls back to /tmp, not to the working
  // directory the builder uses.
  EXPECT_EQ(config.getLoggerConfig()->getLogFileDir(), "/tmp");
}

// Nothing is converted between types here: the integer 1 is no boolean and true is no number. An
// infinite value is reported as a string, since that is what the type check sees. Ranges are
// checked on the full value: 4294967297 is 2^32 + 1 and would turn into 1 if it were first cut to
// 32 bits.
TEST_F(DeviceConfigFileTest, KeyErrorsNameTheKeyPathAndTheFile) {
  struct Case {
    const char* name;
    const char* toml;
    const char* text;  // followed by " in '<file>')"
  } cases[] = {
      {"heartbeat_as_integer", "[device.a]\nenable_heartbeat = 1\n",
       "Type error in JSON config: [json.exception.type_error.302] type must be boolean, but is "
       "number (key 'device.a.enable_heartbeat'"},
      {"interval_as_boolean", "[device.a]\nheartbeat_interval_ms = true\n",
       "Type error in JSON config: [json.exception.type_error.302] type must be number, but is "
       "boolean (key 'device.a.heartbeat_interval_ms'"},
      {"timeout_as_infinity", "[device.a]\noption_timeout_ms = inf\n",
       "Type error in JSON config: [json.exception.type_error.302] type must be number, but is "
       "string (key 'device.a.option_timeout_ms'"},
      {"name_as_integer", "[device.a]\nname = 3\n",
       "Type error in JSON config: [json.exception.type_error.302] type must be string, but is "
       "number (key 'device.a.name'"},
      // Reported once, by the network loader.
      {"network_port_as_string", "[device.front.network]\nport = \"2401\"\n",
       "Type error in JSON config: [json.exception.type_error.302] type must be number, but is "
       "string (key 'device.front.network.port'"},
      {"network_port_above_range", "[device.front.network]\nport = 70000\n",
       "Type error in JSON config: value 70000 of key 'port' is outside 0 to 65535 (key "
       "'device.front.network.port'"},
      {"negative_fail_count", "[device.a]\nmax_heartbeat_fail_allowed = -3\n",
       "Type error in JSON config: value -3 of key 'max_heartbeat_fail_allowed' is outside 0 to "
       "2147483647 (key 'device.a.max_heartbeat_fail_allowed'"},
      {"fail_count_above_32_bits", "[device.a]\nmax_heartbeat_fail_allowed = 4294967297\n",
       "Type error in JSON config: value 4294967297 of key 'max_heartbeat_fail_allowed' is outside "
       "0 to 2147483647 (key 'device.a.max_heartbeat_fail_allowed'"},
      {"negative_interval", "[device.a]\nheartbeat_interval_ms = -5\n",
       "Type error in JSON config: value -5 of key 'heartbeat_interval_ms' is outside 0 to "
       "4611686018427 (key 'device.a.heartbeat_interval_ms'"},
      {"timeout_beyond_any_deadline", "[device.a]\noption_timeout_ms = 1e300\n",
       "Type error in JSON config: value 1e+300 of key 'option_timeout_ms' is outside 0 to "
       "4611686018427 (key 'device.a.option_timeout_ms'"},
      // The entry name is written as TOML writes it.
      {"quoted_entry_name", "[device.\"front left\"]\nenable_heartbeat = \"yes\"\n",
       "Type error in JSON config: [json.exception.type_error.302] type must be boolean, but is "
       "string (key 'device.\"front left\".enable_heartbeat'"},
  };
  for (const auto& c : cases) {
    // The helper's expectations do not know the row, so the trace adds its name to a failure.
    SCOPED_TRACE(c.name);
    const std::string path = write(c.toml);
    // The path differs on each run, so the end of the expected text is put together here.
    tavi_test::expectReportedFailure<std::runtime_error>(
        [&] { DeviceConfig config(path); }, std::string(c.text) + " in '" + path + "')");
  }
}

TEST_F(DeviceConfigFileTest, UnreadableFilesSayWhere) {
  // Nothing was written under this name, and the directory is new, so the file cannot exist.
  const std::string missing = (dir_.path() / "missing.toml").string();
  tavi_test::expectReportedFailure<std::runtime_error>(
      [&] { DeviceConfig config(missing); },
      "Error parsing config file: File could not be opened for reading (in '" + missing + "')");

  tavi_test::expectReportedFailure<std::runtime_error>(
      [&] { DeviceConfig config(dir_.path().string()); },
      "Error parsing config file: Path is a directory, not a file (in '" + dir_.path().string() +
          "')");

  // The third line has no equals sign, which makes it the line the error must point at.
  const std::string broken = write("[device.a]\nname = \"n\"\nport 2401\n");
  const auto failure =
      tavi_test::captureFailure<std::runtime_error>([&] { DeviceConfig config(broken); });
  // The checks below read the text of the exception, which is empty if nothing was thrown.
  ASSERT_TRUE(failure.thrown);
  EXPECT_EQ(failure.what.rfind("Error parsing config file: ", 0), 0u) << failure.what;
  // The column is left open, as is the parser's own wording, so that a change of either in the
  // TOML library does not break the test.
  EXPECT_NE(failure.what.find("(at line 3, column "), std::string::npos) << failure.what;
  EXPECT_NE(failure.what.find(broken), std::string::npos) << failure.what;
  EXPECT_EQ(failure.stderr_text, failure.what + "\n");
}

}  // namespace
}  // namespace tavi_lidar
