// A key the readers do not know is a misspelling until shown otherwise: each
// one is named on standard error with its place, and everything else is read
// exactly as without it.

#include <gtest/gtest.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/logger_config.h>
#include <tavi_lidar/network_config.h>

#include <algorithm>
#include <functional>
#include <string>

#include "config/config_test_support.h"

namespace tavi_lidar {
namespace {

// Runs the call with standard error redirected and returns what was written. gtest allows one such
// capture at a time, so the call must not start its own, and it has to return normally for the
// capture to be ended.
std::string capturedStderr(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

// Puts the real path in place of each {file} mark, which is six characters long. The search
// resumes behind the inserted path, so the loop ends even if the path itself contained the mark.
std::string replaceFile(std::string text, const std::string& path) {
  for (size_t at = text.find("{file}"); at != std::string::npos; at = text.find("{file}", at)) {
    text.replace(at, 6, path);
    at += path.size();
  }
  return text;
}

// The whole output is compared, so the order counts too: unknown tables at the top level come
// first, then the device's keys, its network keys and the logging keys. A quoted key keeps its
// quotes in the message, and a file with known keys only must write nothing.
TEST(UnknownKeysTest, DeviceFileNamesEachUnknownKeyWithItsPathAndFile) {
  struct Case {
    const char* name;
    const char* toml;
    const char* written;
  } cases[] = {
      {"misspelled_everywhere",
       "[device.front]\nname = \"front\"\ntyp = \"multi_line\"\n"
       "[device.front.network]\nipp = \"127.0.0.1\"\nport = 2402\n"
       "[logging]\nconsol_log_level = \"error\"\nlog_to_file = false\n"
       "[loging]\nlog_to_file = true\n",
       "Warning: unknown key 'loging' ignored (key 'loging' in '{file}')\n"
       "Warning: unknown key 'typ' ignored (key 'device.front.typ' in '{file}')\n"
       "Warning: unknown key 'ipp' ignored (key 'device.front.network.ipp' in '{file}')\n"
       "Warning: unknown key 'consol_log_level' ignored (key 'logging.consol_log_level' in "
       "'{file}')\n"},
      {"quoted_key", "[device.front]\n\"na me\" = \"front\"\n",
       "Warning: unknown key '\"na me\"' ignored (key 'device.front.\"na me\"' in '{file}')\n"},
      {"every_key_known",
       "[device.front]\nname = \"front\"\ntype = \"single_line\"\nenable_heartbeat = false\n"
       "max_heartbeat_fail_allowed = 3\nheartbeat_interval_ms = 3000\noption_timeout_ms = 1000\n"
       "recover_connection = false\nstream_silence_ms = 0\ncomplete_revolutions_only = false\n"
       "[device.front.network]\nsingle_port_mode = false\nip = \"127.0.0.1\"\nprotocol = \"udp\"\n"
       "port = 1\ncommand_port = 2\npoint_cloud_port = 3\nimu_port = 4\nlog_port = 5\n"
       "receive_pool_bytes = 1048576\ntransport_threads = 0\n"
       "[logging]\nmax_file_size = 1024\nmax_file_num = 2\nlog_file_dir = \"/tmp\"\n"
       "console_log_level = \"info\"\nfile_log_level = \"info\"\nlog_to_console = true\n"
       "log_to_file = false\nconsole_stream = \"stderr\"\n",
       ""},
  };
  tavi_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so the cases can share one directory without
    // overwriting each other.
    const std::string path = dir.write(std::string(c.name) + ".toml", c.toml);
    // Constructing the object is what reads the file, so the warnings appear inside the captured
    // call.
    EXPECT_EQ(capturedStderr([&] { DeviceConfig config(path); }), replaceFile(c.written, path));
  }
}

TEST(UnknownKeysTest, ValuesAndFallbacksStayAsWithoutTheUnknownKeys) {
  tavi_test::TempDir dir;
  const std::string path = dir.write("misspelled.toml",
                                     "[device.front]\nname = \"front\"\ntyp = \"multi_line\"\n"
                                     "[device.front.network]\nipp = \"127.0.0.1\"\n"
                                     "[logging]\nconsol_log_level = \"error\"\n");
  // The capture only keeps the expected warnings out of the test output; its text is dropped.
  testing::internal::CaptureStderr();
  const DeviceConfig config(path);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(config.getDeviceName(), "front");
  // Compared with a default-constructed DeviceParams, so the test holds whatever that default is.
  // The value under "typ" must not reach it.
  EXPECT_EQ(config.getParams().type, DeviceParams{}.type);
  // The pointers are dereferenced next, so a null one has to end the test here.
  ASSERT_NE(config.getNetworkConfig(), nullptr);
  EXPECT_EQ(config.getNetworkConfig()->getIp(), "192.168.1.100");
  ASSERT_NE(config.getLoggerConfig(), nullptr);
  EXPECT_EQ(config.getLoggerConfig()->getConsoleLogLevel(), LogLevel::INFO);
}

// Settings strings have the same shape: one object of known keys.
TEST(UnknownKeysTest, SettingsStringsNameEachUnknownKey) {
  // Warnings for strings carry no path or file, unlike those for device files. log_to_callback
  // counts as unknown although LoggerConfig has a getter for that setting, and an array has no
  // keys to warn about.
  struct Case {
    const char* name;
    std::function<void()> load;
    const char* written;
  } cases[] = {
      {"network", [] { NetworkConfig().loadFromJsonString(R"({"ipp": "127.0.0.1", "port": 2})"); },
       "Warning: unknown key 'ipp' ignored\n"},
      {"logger",
       [] {
         LoggerConfig(1, 1, "/tmp")
             .loadFromJsonString(
                 R"({"console_log_level": "off", "consol_log_level": "error", "log_to_callback": false})");
       },
       "Warning: unknown key 'consol_log_level' ignored\n"
       "Warning: unknown key 'log_to_callback' ignored\n"},
      {"device",
       [] {
         DeviceConfig("d", LidarType::SINGLE_LINE, LidarProtocolType::UDP)
             .loadFromJsonString(R"({"nmae": "x"})");
       },
       "Warning: unknown key 'nmae' ignored\n"},
      {"not_an_object", [] { NetworkConfig().loadFromJsonString("[1, 2]"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capturedStderr(c.load), c.written);
  }
}

// With 5000 unknown keys, 20 are named one by one and a single line sums up the other 4980, which
// makes the 21 lines expected below.
TEST(UnknownKeysTest, ThousandsOfStrayKeysGiveABoundedNumberOfLines) {
  std::string json = "{";
  for (int i = 0; i < 5000; ++i) {
    // Builds {"k0": 1, "k1": 1, ...}; the first key goes without the comma, because strict JSON
    // allows none before it.
    json += (i == 0 ? "\"k" : ", \"k") + std::to_string(i) + "\": 1";
  }
  json += "}";
  const std::string written = capturedStderr([&] { NetworkConfig().loadFromJsonString(json); });
  // A failure prints just the first 200 characters, so a missing limit does not flood the log.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 21) << written.substr(0, 200);
  EXPECT_NE(written.find("Warning: 4980 more unknown keys ignored\n"), std::string::npos);
}

}  // namespace
}  // namespace tavi_lidar
