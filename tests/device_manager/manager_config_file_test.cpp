// The manager's configuration file. Devices are served by simulators on
// 127.0.0.1; entries that fail never reach a device (and name a loopback
// address in case they did).

#include "detail/device_manager/manager_config_file.h"

#include <tavi_lidar/device_manager.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "device_manager/manager_test_support.h"
#include "support/log_capture.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using tavi_test::DeviceManagerTest;
using tavi_test::LogCapture;
using tavi_test::TempFile;

// Feeds small TOML texts to the manager's configuration reading and checks the devices,
// exceptions, log lines and stderr warnings that come out. The DeviceManagerTest cases construct a
// manager, as a rule from a temporary file, while the ManagerConfigEntry cases parse text in
// memory and call the detail functions, so no manager is involved. A file that cannot be parsed is
// logged and leaves a manager without devices; a faulty entry, fleet setting or departure period
// throws out of the constructor. Captures are opened before the constructor because the output
// appears while it runs. Text put before an entry() is top level; text put after it falls into
// that entry's network table.
std::string entry(const std::string& key, const std::string& name, uint16_t port) {
  return "[device." + key + "]\nname = \"" + name +
         "\"\nmodel = \"single_line\"\nheartbeat_interval_ms = 50\n[device." + key +
         ".network]\nip = \"127.0.0.1\"\nport = " + std::to_string(port) + "\nprotocol = \"udp\"\n";
}

// A line that is absent gives lines.size(), which is past every real index. In an EXPECT_LT a
// missing first line therefore fails the comparison instead of passing as position 0.
size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST_F(DeviceManagerTest, FileEntriesAreBuiltInKeyOrder) {
  auto simulator_b = tavi_test::startSimulator();
  auto simulator_a = tavi_test::startSimulator();
  // Entry b is written ahead of entry a, so devices built in file order would come out as b, a and
  // fail. The unrelated key has to come first: after a table header it would belong to that table.
  const TempFile file("two_devices", "unrelated = 1\n" + entry("b", "b", simulator_b->port()) +
                                         entry("a", "a", simulator_a->port()));
  // Declared before the manager, so it records what the constructor logs and is destroyed after
  // the manager.
  LogCapture log;
  DeviceManager manager(file.path());
  const auto devices = manager.getDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->getName(), "a");
  EXPECT_EQ(devices[1]->getName(), "b");
  const auto lines = log.messages();
  EXPECT_LT(indexOf(lines, "add device a"), indexOf(lines, "add device b"));
  EXPECT_EQ(log.count("DriverImpl initialized by config file: " + file.path()), 1u);
}

TEST_F(DeviceManagerTest, AFileThatCannotBeParsedGivesNoDevices) {
  const TempFile broken("broken", "[device.a\nname = \"a\"\n");
  // One path holds an unterminated table header, the other names a file the test does not create.
  // Both must end alike: no exception, no devices, one kind of error line.
  for (const std::string& path : {broken.path(), ::testing::TempDir() + "no_such_file.toml"}) {
    SCOPED_TRACE(path);
    LogCapture log;
    DeviceManager manager(path);
    EXPECT_TRUE(manager.getDevices().empty());
    const auto lines = log.lines();
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message is left open because it depends on the failure.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
      return line.level == spdlog::level::err &&
             line.message.rfind("Failed to parse config file: ", 0) == 0;
    }));
    // The closing info line is logged even when parsing failed, so it does not show that the file
    // was usable.
    EXPECT_EQ(log.count(spdlog::level::info, "DriverImpl initialized by config file: " + path), 1u);
  }
}

// Keys of tens of thousands of dotted parts overflowed the TOML library's
// stack; such files, and files too large to be configurations, are refused
// unparsed.
TEST_F(DeviceManagerTest, AFilePastTheBoundsIsRefusedLikeABrokenOne) {
  // Starts as one part and gains one per pass from i = 1, which makes 50000 parts in 99999
  // characters. That stays below 1 MiB, so the bound on parts is what refuses these files, not the
  // bound on size.
  std::string parts = "t";
  for (int i = 1; i < 50000; ++i) {
    parts += ".t";
  }
  const TempFile deep_header("deep_header", "[" + parts + "]\n");
  const TempFile deep_key("deep_key", entry("a", "a", 9) + parts + " = 1\n");
  // Created empty to obtain a path, then filled below piece by piece, so the test never holds the
  // whole 256 MiB text in memory.
  const TempFile large("large", "");
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before a
    // manager reads it.
    std::ofstream file(large.path(), std::ios::binary);
    file << "note = \"";
    const std::string chunk(size_t{1024} * 1024, '.');
    for (int i = 0; i < 256; ++i) {
      file << chunk;
    }
    file << "\"\n";
  }
  const std::string too_many_parts = "key has more than 128 dotted parts";
  // Each expected error stops right before the file path, which the check below appends together
  // with the closing quote and bracket. The third text is spelled as std::string because a bare
  // literal would give that pair another type, and the list needs one type throughout.
  for (const auto& [file, error] :
       {std::pair{&deep_header, too_many_parts + " (at line 1, column 2 of '"},
        std::pair{&deep_key, too_many_parts + " (at line 9, column 1 of '"},
        std::pair{&large, std::string("file is larger than 1 MiB (in '")}}) {
    SCOPED_TRACE(file->path());
    LogCapture log;
    DeviceManager manager(file->path());
    EXPECT_TRUE(manager.getDevices().empty());
    EXPECT_EQ(log.count(spdlog::level::err,
                        "Failed to parse config file: " + error + file->path() + "')"),
              1u);
    EXPECT_EQ(
        log.count(spdlog::level::info, "DriverImpl initialized by config file: " + file->path()),
        1u);
  }
}

TEST_F(DeviceManagerTest, FaultyEntriesLeaveTheConstructor) {
  // A complete network table shared by the faulty entries, so that each fails for its own fault
  // and not for a missing address.
  const std::string network = "[device.x.network]\nip = \"127.0.0.1\"\nport = 9\n";
  const TempFile no_model("no_model", "[device.x]\nname = \"x\"\n" + network);
  const TempFile numeric_name("numeric_name",
                              "[device.x]\nname = 5\nmodel = \"single_line\"\n" + network);
  // Here device.x is the integer 1 where a table is expected.
  const TempFile plain_key("plain_key", "[device]\nx = 1\n");
  const TempFile bad_model("bad_model", "[device.x]\nname = \"x\"\nmodel = \"triple\"\n" + network);

  for (const auto* file : {&no_model, &numeric_name, &plain_key}) {
    SCOPED_TRACE(file->path());
    EXPECT_THROW(DeviceManager{file->path()}, nlohmann::json::type_error);
  }
  // EXPECT_THROW does not hand over the exception, so the manager is built once more to read its
  // message. The loop above has already established that this file throws.
  try {
    DeviceManager manager(no_model.path());
  } catch (const nlohmann::json::type_error& error) {
    EXPECT_NE(std::string(error.what()).find("type must be string, but is null"),
              std::string::npos);
  }
  // The model is a string, so its type is fine, but it names no known lidar type. That gives
  // invalid_argument instead of the JSON type error.
  EXPECT_THROW(DeviceManager{bad_model.path()}, std::invalid_argument);
}

// Checked at the seam: a device made from this entry would address the
// default 192.168.1.100, which no test may contact.
TEST(ManagerConfigEntry, WithoutNetworkGetsTheNetworkDefaults) {
  const toml::table root = toml::parse(
      "[device.x]\nname = \"front\"\nmodel = \"MULTI_LINE\"\n"
      "enable_heartbeat = true\nheartbeat_interval_ms = 10\n");
  // node() gives a pointer into root, so root must outlive the call and the entry must exist.
  const auto config = detail::deviceConfigFromManagerEntry(*root["device"]["x"].node());
  EXPECT_EQ(config->getDeviceName(), "front");
  EXPECT_EQ(config->getLidarType(), LidarType::MULTI_LINE);
  const auto network = config->getNetworkConfig();
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->getIp(), "192.168.1.100");
  EXPECT_EQ(network->getPort(), 2401);
  EXPECT_TRUE(network->isSinglePort());
  EXPECT_EQ(network->getProtocolType(), LidarProtocolType::UDP);
  // Only name, model and network are read from an entry.
  EXPECT_FALSE(config->getParams().enable_heartbeat);
  // The entry asks for 10, so a result of 3000 shows that the key was not applied.
  EXPECT_EQ(config->getParams().heartbeat_interval_ms, 3000);
}

TEST_F(DeviceManagerTest, ALaterManagerKeepsTheProcessLoggerAndForwardsTheLogCallback) {
  // Kept to compare pointers: the same logger object must still be the default one after the
  // manager has read its own logging table.
  const auto before = spdlog::default_logger();
  const TempFile file("quiet_logging",
                      "[logging]\nlog_to_console = false\nlog_to_file = false\n"
                      "console_log_level = \"critical\"\n");
  DeviceManager manager(file.path());
  EXPECT_EQ(spdlog::default_logger(), before);

  std::vector<LogMessage> received;
  manager.setLogCallback([&](const LogMessage& message) { received.push_back(message); });
  manager.removeDevice("ghost");
  // The callback refers to received, which is declared after the manager and so destroyed before
  // it. Clearing the callback here keeps a later log line from reaching a dead vector.
  manager.setLogCallback({});
  ASSERT_EQ(received.size(), 1u) << "the process logger's settings stay: errors are forwarded";
  // 4 is the numeric value of spdlog's err level.
  EXPECT_EQ(received[0].level, 4);
  EXPECT_EQ(received[0].message, "device ghost not found");
}

// The manager's vocabulary is name, model and network: a single-device key
// such as "type" is as unknown there as a misspelling.
TEST(ManagerConfigEntry, UnknownKeysAreNamedWithTheirPathAndFile) {
  // The unknown keys carry values that differ from the real ones: type says multi_line against
  // model's single_line, and ipp ends in 2 against ip's 1. If either were honoured, the checks at
  // the end would show it.
  const toml::table root = toml::parse(
      "[device.x]\nname = \"front\"\nmodel = \"single_line\"\ntype = \"multi_line\"\n"
      "[device.x.network]\nip = \"127.0.0.1\"\nipp = \"127.0.0.2\"\nport = 2402\n");
  testing::internal::CaptureStderr();
  const auto config =
      detail::deviceConfigFromManagerEntry(*root["device"]["x"].node(), "device.x", "lidars.toml");
  // The whole of stderr is compared, so the order of the lines counts and a warning about a known
  // key would fail the test as well.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: unknown key 'type' ignored (key 'device.x.type' in 'lidars.toml')\n"
            "Warning: unknown key 'ipp' ignored (key 'device.x.network.ipp' in 'lidars.toml')\n"
            "Logger config is not set, using default logger config\n");
  EXPECT_EQ(config->getLidarType(), LidarType::SINGLE_LINE);
  EXPECT_EQ(config->getNetworkConfig()->getIp(), "127.0.0.1");
  EXPECT_EQ(config->getNetworkConfig()->getPort(), 2402);
}

// Fleet settings at the top of the file reach every entry's network; an
// entry's own key wins. Checked at the seam: entry b would address the
// default 192.168.1.100.
TEST(ManagerConfigEntry, FleetSettingsFillInWhatTheEntryLeavesOut) {
  // Entry a sets receive_batch_us to 0 against the fleet's 1000, and 0 must win: a zero counts as
  // set, not as left out. Entry b has no network table at all and must still receive all three
  // fleet values.
  const toml::table root = toml::parse(
      "transport_threads = 4\nreceive_pool_bytes = 65536\nreceive_batch_us = 1000\n"
      "[device.a]\nname = \"a\"\nmodel = \"single_line\"\n"
      "[device.a.network]\nip = \"127.0.0.1\"\nport = 9\nreceive_batch_us = 0\n"
      "[device.b]\nname = \"b\"\nmodel = \"single_line\"\n");
  testing::internal::CaptureStderr();
  const nlohmann::json fleet = detail::fleetNetworkSettings(root, "lidars.toml");
  const auto a = detail::deviceConfigFromManagerEntry(*root["device"]["a"].node(), "device.a",
                                                      "lidars.toml", fleet);
  const auto b = detail::deviceConfigFromManagerEntry(*root["device"]["b"].node(), "device.b",
                                                      "lidars.toml", fleet);
  const std::string written = testing::internal::GetCapturedStderr();
  // The fleet keys are part of the known vocabulary, so merging them into an entry must not cause
  // unknown-key warnings.
  EXPECT_EQ(written.find("Warning"), std::string::npos) << written;
  struct Expected {
    std::shared_ptr<DeviceConfig> config;
    std::string ip;
    uint32_t batch_us;
  };
  // Only the address and the batch time differ between the two. Both entries share the fleet's 4
  // threads and 65536 pool bytes.
  for (const auto& e : {Expected{a, "127.0.0.1", 0}, Expected{b, "192.168.1.100", 1000}}) {
    SCOPED_TRACE(e.config->getDeviceName());
    const auto network = e.config->getNetworkConfig();
    EXPECT_EQ(network->getIp(), e.ip);
    EXPECT_EQ(network->getTransportThreads(), 4u);
    EXPECT_EQ(network->getReceivePoolBytes(), 65536u);
    EXPECT_EQ(network->getReceiveBatchUs(), e.batch_us);
  }
  // Without fleet settings an entry keeps the network defaults.
  const toml::table plain = toml::parse("[device.c]\nname = \"c\"\nmodel = \"single_line\"\n");
  testing::internal::CaptureStderr();
  const auto c = detail::deviceConfigFromManagerEntry(*plain["device"]["c"].node(), "", "",
                                                      detail::fleetNetworkSettings(plain));
  // The text is dropped, but the call is needed: GoogleTest allows one stderr capture at a time,
  // and this ends it.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(c->getNetworkConfig()->getTransportThreads(), 0u);
  EXPECT_EQ(c->getNetworkConfig()->getReceivePoolBytes(), NetworkConfig::kDefaultReceivePoolBytes);
  EXPECT_EQ(c->getNetworkConfig()->getReceiveBatchUs(), 0u);
}

// Checked once for the file, before any device is built.
TEST_F(DeviceManagerTest, FleetSettingsOutsideTheirBoundsLeaveTheConstructor) {
  // Three numbers outside their range and one value of the wrong type, all expected to be refused
  // in the same way.
  for (const std::string setting : {"receive_batch_us = 100001", "transport_threads = 65",
                                    "receive_pool_bytes = 1", "transport_threads = \"two\""}) {
    SCOPED_TRACE(setting);
    // The setting goes ahead of the entry to stay at the top level. Appended, it would become a
    // key of device.a.network and no longer be a fleet setting.
    const TempFile file("fleet_bounds", setting + "\n" + entry("a", "a", 9));
    LogCapture log;
    testing::internal::CaptureStderr();
    // nlohmann's type_error does not derive from runtime_error, so the quoted "two" must be
    // refused by a check of its own and not by a failing JSON conversion as in a faulty entry.
    EXPECT_THROW(DeviceManager{file.path()}, std::runtime_error);
    const std::string written = testing::internal::GetCapturedStderr();
    // Cuts at the first space, so "transport_threads = 65" gives "transport_threads", the name the
    // message on stderr must contain.
    const std::string key = setting.substr(0, setting.find(' '));
    EXPECT_NE(written.find(key), std::string::npos) << written;
    EXPECT_NE(written.find(file.path()), std::string::npos) << written;
    EXPECT_EQ(log.count("add device a"), 0u);
  }
}

// The departure period: from the file's top level or in code, within its
// bounds; a file without devices contacts nothing.
TEST_F(DeviceManagerTest, TheDeparturePeriodIsReadAndBounded) {
  struct Case {
    std::string file_text;  // empty: no file
    // Passed to setDeparturePeriod after construction; none means the setter is not called and the
    // constructor's value is checked.
    std::optional<int64_t> set_ms;
    std::optional<int64_t> expected_ms;  // none: refused
  };
  // The bounds are inclusive: 1000 and 3600000 are accepted, 999 and 3600001 refused. With 1000 in
  // the file and 2500 set in code, 2500 holds, so the later call replaces the file's value.
  const std::vector<Case> cases = {
      {"", std::nullopt, 3000},
      {"", 1000, 1000},
      {"", 3'600'000, 3'600'000},
      {"", 999, std::nullopt},
      {"", 3'600'001, std::nullopt},
      {"departure_period_ms = 1500\n", std::nullopt, 1500},
      {"departure_period_ms = 1000\n", 2500, 2500},
      {"departure_period_ms = 999\n", std::nullopt, std::nullopt},
      {"departure_period_ms = \"3s\"\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_text + (c.set_ms ? std::to_string(*c.set_ms) : ""));
    // Stays null when the constructor throws, which is how the code below tells a refused file
    // from an accepted one.
    std::unique_ptr<DeviceManager> manager;
    if (c.file_text.empty()) {
      manager = std::make_unique<DeviceManager>();
    } else {
      const TempFile file("departure", c.file_text);
      testing::internal::CaptureStderr();
      // Swallowing the refusal lets both outcomes reach the end of the stderr capture below. An
      // exception of another type is not caught and fails the test.
      try {
        manager = std::make_unique<DeviceManager>(file.path());
      } catch (const std::runtime_error&) {
      }
      const std::string written = testing::internal::GetCapturedStderr();
      if (!manager) {
        EXPECT_FALSE(c.expected_ms);
        EXPECT_NE(written.find("departure_period_ms"), std::string::npos) << written;
        EXPECT_NE(written.find(file.path()), std::string::npos) << written;
        // Without a manager there is no period to read or set, so the case ends here.
        continue;
      }
      EXPECT_EQ(written.find("Warning"), std::string::npos) << written;
    }
    const auto before = manager->getDeparturePeriod();
    if (c.set_ms) {
      if (!c.expected_ms) {
        EXPECT_THROW(manager->setDeparturePeriod(std::chrono::milliseconds(*c.set_ms)),
                     std::invalid_argument);
        EXPECT_EQ(manager->getDeparturePeriod(), before) << "a refused value changes nothing";
        continue;
      }
      manager->setDeparturePeriod(std::chrono::milliseconds(*c.set_ms));
    }
    // Stops a case that should have been refused but was accepted, before the empty optional is
    // dereferenced.
    ASSERT_TRUE(c.expected_ms);
    EXPECT_EQ(manager->getDeparturePeriod().count(), *c.expected_ms);
  }
}

// A file without devices: nothing is contacted.
TEST_F(DeviceManagerTest, UnknownKeysOfTheManagerFileAreNamed) {
  // One unknown table at the top level and one unknown key inside a known table. The first is
  // reported with the bare path 'loging', the second with its parent, as 'logging.log_to_fil'.
  const TempFile file("misspelled",
                      "[loging]\nlog_to_file = false\n[logging]\nlog_to_fil = false\n");
  testing::internal::CaptureStderr();
  { DeviceManager manager(file.path()); }
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("Warning: unknown key 'loging' ignored (key 'loging' in '" + file.path() +
                         "')\n"),
            std::string::npos)
      << written;
  EXPECT_NE(
      written.find("Warning: unknown key 'log_to_fil' ignored (key 'logging.log_to_fil' in '" +
                   file.path() + "')\n"),
      std::string::npos)
      << written;
}

}  // namespace
}  // namespace tavi_lidar
