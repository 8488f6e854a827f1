/*
 * Checks building a device from a TOML file: a complete file, files that cannot be used, and the
 * [logging] section, which creates a Logger only when the process has none. The files carry the
 * simulator's port, known only at run time, so that the device reaches it. The two logging tests
 * depend on process-wide state, the count of live Loggers and spdlog's default logger, so what ran
 * earlier in the same process matters to them.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/logger.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "config/config_test_support.h"
#include "detail/logger/logger_impl.h"
#include "support/log_capture.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

TEST(DeviceFactoryFile, BuildsAWorkingDeviceFromATomlFile) {
  tavi_lidar_sim::SimulatorConfig sim_config;
  sim_config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(sim_config);

  // The process id keeps test processes that run at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("tavi_factory_" + std::to_string(::getpid()) + ".toml");
  {
    // The inner scope closes the stream, so the whole text is on disk before create reads it.
    std::ofstream file(path);
    file << "[device.front]\n"
         << "name = \"front\"\n"
         << "type = \"single_line\"\n"
         << "[device.front.network]\n"
         << "ip = \"127.0.0.1\"\n"
         << "protocol = \"udp\"\n"
         << "port = " << simulator->port() << "\n";
  }
  auto device = DeviceFactory::create(path.string());
  // The file goes away right after create, so the calls below also show that the device no longer
  // needs it.
  std::filesystem::remove(path);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->getName(), "front");
  EXPECT_EQ(device->getInfo().serial_number, "TQ410SIM0001");
  EXPECT_EQ(device->getIntOption(LidarOption::SCAN_SPEED), 900);
}

TEST(DeviceFactoryFile, FileErrorsPropagate) {
  EXPECT_THROW(DeviceFactory::create(std::string("/nonexistent/tavi_lidar.toml")),
               std::runtime_error);
  // A file without a network section gives no transport to build.
  const auto path = std::filesystem::temp_directory_path() /
                    ("tavi_factory_nonet_" + std::to_string(::getpid()) + ".toml");
  { std::ofstream(path) << "[device.a]\nname = \"a\"\n"; }
  // The file itself can be read, so the error is the invalid_argument of a configuration without
  // network settings, not the runtime_error of a missing file.
  EXPECT_THROW(DeviceFactory::create(path.string()), std::invalid_argument);
  std::filesystem::remove(path);
}

// A device file on the simulator whose [logging] section writes its lines
// into `log_dir`.
std::string fileWithLogging(const tavi_test::TempDir& dir, uint16_t port,
                            const std::filesystem::path& log_dir) {
  // The level must let info through, because the test below looks for info lines. The directory is
  // pasted into a quoted TOML string unescaped, so its path must contain no quotes or backslashes.
  return dir.write("with_logging.toml",
                   "[device.front]\nname = \"front\"\ntype = \"single_line\"\n"
                   "[device.front.network]\nip = \"127.0.0.1\"\nport = " +
                       std::to_string(port) +
                       "\n[logging]\nlog_to_console = false\nlog_to_file = true\n"
                       "file_log_level = \"info\"\nlog_file_dir = \"" +
                       log_dir.string() + "\"\n");
}

TEST(DeviceFactoryFile, LoggingSectionBuildsTheLoggerWhenThereIsNone) {
  // The count covers the whole process: a Logger left alive by another test would lead to the
  // ignored-section path instead.
  if (detail::LoggerImpl::liveLoggers() != 0) {
    GTEST_SKIP() << "a Logger exists in this process already (run the test on its own, as CTest "
                    "does)";
  }
  tavi_test::TempDir dir;
  auto simulator = tavi_test::startSimulator();
  const auto log_dir = dir.path() / "logs";
  // Kept for comparison, since building the Logger replaces spdlog's default logger.
  const auto before = spdlog::default_logger();
  auto device = DeviceFactory::create(fileWithLogging(dir, simulator->port(), log_dir));
  ASSERT_TRUE(device);
  EXPECT_NE(spdlog::default_logger(), before);
  EXPECT_EQ(detail::LoggerImpl::liveLoggers(), 1);

  ASSERT_TRUE(std::filesystem::is_directory(log_dir));
  std::string content;
  // Reads every file in the directory, so the test does not depend on the log file's name. The
  // device is still alive here, so the lines must reach the disk without waiting for its
  // destruction.
  for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
    std::ifstream in(entry.path());
    content.append(std::istreambuf_iterator<char>(in), {});
  }
  // The source path has to begin with src/ right after the bracket, so an absolute build path
  // would not match.
  EXPECT_NE(content.find("] [info] [src/detail/device/device_impl.cpp:"), std::string::npos)
      << content;
  EXPECT_NE(content.find("Device front initialized\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("is ignored"), std::string::npos) << content;
}

TEST(DeviceFactoryFile, LoggingSectionIsIgnoredWithOneWarningWhenALoggerExists) {
  tavi_test::TempDir dir;
  auto simulator = tavi_test::startSimulator();
  // Saved because the host Logger may replace it, and put back at the end so that later tests do
  // not log through a Logger that is gone.
  const auto previous = spdlog::default_logger();
  auto host_config = std::make_shared<LoggerConfig>(1024, 1, dir.path().string());
  host_config->loadFromJsonString(R"({"log_to_console": false, "log_to_file": false})");
  auto host_logger = std::make_unique<Logger>(host_config);
  {
    // This scope ends before host_logger is reset, so the device and the capture are destroyed
    // while the Logger still exists.
    tavi_test::LogCapture log;
    const auto log_dir = dir.path() / "logs";
    const std::string path = fileWithLogging(dir, simulator->port(), log_dir);
    auto device = DeviceFactory::create(path);
    ASSERT_TRUE(device);
    EXPECT_EQ(log.count(spdlog::level::warn,
                        "The [logging] section of " + path +
                            " is ignored: a Logger exists already. To apply it, build the "
                            "process's first Logger from LoggerConfig(\"" +
                            path + "\")"),
              1u);
    // An ignored section must leave no trace, not even an empty directory.
    EXPECT_FALSE(std::filesystem::exists(log_dir));
  }
  // Anything printed to stdout while the Logger is destroyed is captured and dropped.
  testing::internal::CaptureStdout();
  host_logger.reset();
  testing::internal::GetCapturedStdout();
  spdlog::set_default_logger(previous);
}

}  // namespace
}  // namespace tavi_lidar
