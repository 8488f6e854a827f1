/*
 * Pins down the defaults and lookup rules of the configuration records for streams, network,
 * logger and device. The tests build the records directly and read them back through their
 * getters, without opening a connection or a log file. Defaults that depend on the working
 * directory are compared with the directory in force when the record is built.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/stream_config.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <stdexcept>

namespace tavi_lidar {
namespace {

constexpr LidarChannelType kAllChannels[] = {
    LidarChannelType::COMMAND, LidarChannelType::POINT_CLOUD, LidarChannelType::RESERVED,
    LidarChannelType::IMU, LidarChannelType::LOG};

TEST(StreamConfig, FirstFrequencyWins) {
  StreamConfig streams;
  // A stream that was not enabled reports a frequency of 0.0 instead of throwing, so callers can
  // ask without checking first.
  EXPECT_FALSE(streams.isStreamEnabled(LidarStreamType::SCAN));
  EXPECT_EQ(streams.getStreamFrequency(LidarStreamType::SCAN), 0.0);
  streams.enableStream(LidarStreamType::SCAN, 10.0);
  // Enabling a stream again does not change it: the frequency stays at 10.0, and 20.0 is ignored.
  streams.enableStream(LidarStreamType::SCAN, 20.0);
  EXPECT_EQ(streams.getStreamFrequency(LidarStreamType::SCAN), 10.0);
  streams.enableIMUStream(100.0);
  streams.enablePointCloudStream(5.0);
  EXPECT_EQ(streams.getStreamFrequency(LidarStreamType::IMU), 100.0);
  EXPECT_EQ(streams.getStreamFrequency(LidarStreamType::POINT_CLOUD), 5.0);
}

TEST(NetworkConfig, Defaults) {
  const NetworkConfig config;
  EXPECT_EQ(config.getIp(), "192.168.1.100");
  EXPECT_EQ(config.getPort(), 2401);
  EXPECT_EQ(config.getProtocolType(), LidarProtocolType::UNKNOWN);
  EXPECT_TRUE(config.isSinglePort());
  for (auto channel : kAllChannels) {
    EXPECT_FALSE(config.hasChannel(channel));
    // The general port and the ports per channel are separate: getPort() answers 2401, while
    // asking for a channel without an entry throws.
    EXPECT_THROW(config.getPort(channel), std::out_of_range);
  }
}

TEST(NetworkConfig, FourArgumentConstructorIsSinglePort) {
  const NetworkConfig config(LidarType::SINGLE_LINE, LidarProtocolType::TCP, "127.0.0.1", 9000);
  EXPECT_EQ(config.getProtocolType(), LidarProtocolType::TCP);
  EXPECT_EQ(config.getIp(), "127.0.0.1");
  EXPECT_EQ(config.getPort(), 9000);
  EXPECT_TRUE(config.isSinglePort());
  EXPECT_FALSE(config.hasChannel(LidarChannelType::COMMAND));
}

TEST(NetworkConfig, OneChannelEntryMeansSinglePort) {
  NetworkConfig config;
  // The flag counts when there is no entry or more than one. Here it is false, so the answer goes
  // from false with no entry to true with one and back to false with two, until the flag itself is
  // set to true.
  config.setSinglePortMode(false);
  EXPECT_FALSE(config.isSinglePort());
  config.setPort(LidarChannelType::COMMAND, 9000);
  EXPECT_TRUE(config.isSinglePort());  // exactly one entry
  config.setPort(LidarChannelType::IMU, 9001);
  EXPECT_FALSE(config.isSinglePort());  // two entries: the flag decides
  EXPECT_EQ(config.getPort(LidarChannelType::IMU), 9001);
  config.setSinglePortMode(true);
  EXPECT_TRUE(config.isSinglePort());
}

TEST(LoggerConfig, Defaults) {
  const LoggerConfig config(1000, 3, "/var/tmp/x");
  EXPECT_EQ(config.getMaxLogFileSize(), 1000u);
  EXPECT_EQ(config.getMaxLogFileNum(), 3u);
  EXPECT_EQ(config.getLogFileDir(), "/var/tmp/x");
  EXPECT_EQ(config.getConsoleLogLevel(), LogLevel::INFO);
  EXPECT_EQ(config.getFileLogLevel(), LogLevel::INFO);
  EXPECT_TRUE(config.shouldLogToConsole());
  EXPECT_TRUE(config.shouldLogToFile());
  EXPECT_TRUE(config.shouldLogToCallback());
  EXPECT_EQ(config.getDeviceName(), "tavi_lidar");
  EXPECT_FALSE(config.enableAsync());

  const LoggerConfig defaults;
  // 10485760 bytes are 10 * 1024 * 1024, or 10 MiB per file.
  EXPECT_EQ(defaults.getMaxLogFileSize(), 10485760u);
  EXPECT_EQ(defaults.getMaxLogFileNum(), 10u);
  EXPECT_EQ(defaults.getLogFileDir(), std::filesystem::current_path().string() + "/logs");
}

// Restores the working directory when the test ends, however it ends.
class WorkingDirectory {
 public:
  // The old directory is stored in the initializer list, before the body changes it.
  explicit WorkingDirectory(const char* path) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(LoggerConfig, DirectoryIsJoinedAsPlainText) {
  WorkingDirectory root("/");
  // The root directory "/" followed by "/logs" gives two slashes. Joining with
  // std::filesystem::path would give "/logs", so this keeps the text form fixed.
  EXPECT_EQ(LoggerConfig().getLogFileDir(), "//logs");
}

TEST(DeviceConfig, ParamsRoundTripKeepsEveryField) {
  // Values are chosen to differ from what the constructor below sets, so a field that is not
  // carried over shows up: 7 failures instead of 3, 250 ms instead of 3000, 4321 ms instead of
  // 1000, multi-line instead of single-line and TCP instead of UDP.
  DeviceParams params;
  params.description = "carried text";
  params.type = LidarType::MULTI_LINE;
  params.enable_heartbeat = true;
  params.max_heartbeat_fail_allowed = 7;
  params.heartbeat_interval_ms = 250;
  params.option_timeout_ms = 4321;
  params.protocol = LidarProtocolType::TCP;
  params.ip = "127.0.0.9";
  params.port = 2402;
  params.reserved_flag = false;
  params.reserved_value_0 = 11;
  params.reserved_value_1 = 22;
  params.reserved_value_2 = 33;

  DeviceConfig config("lidar", LidarType::SINGLE_LINE, LidarProtocolType::UDP);
  config.setParams(params);
  const DeviceParams& back = config.getParams();
  EXPECT_EQ(back.description, "carried text");
  EXPECT_EQ(back.type, LidarType::MULTI_LINE);
  EXPECT_TRUE(back.enable_heartbeat);
  EXPECT_EQ(back.max_heartbeat_fail_allowed, 7);
  EXPECT_EQ(back.heartbeat_interval_ms, 250);
  EXPECT_EQ(back.protocol, LidarProtocolType::TCP);
  EXPECT_EQ(back.ip, "127.0.0.9");
  EXPECT_EQ(back.port, 2402);
  EXPECT_FALSE(back.reserved_flag);
  EXPECT_EQ(back.reserved_value_0, 11);
  EXPECT_EQ(back.reserved_value_1, 22);
  EXPECT_EQ(back.reserved_value_2, 33);
  EXPECT_EQ(config.getLidarType(), LidarType::MULTI_LINE);
  // The timeout is stored as a plain number of milliseconds and handed out as a duration.
  EXPECT_EQ(config.getOptionTimeout(), std::chrono::milliseconds(4321));
}

TEST(DeviceConfig, Constructors) {
  const DeviceConfig three("a", LidarType::MULTI_LINE, LidarProtocolType::TCP);
  EXPECT_EQ(three.getDeviceName(), "a");
  EXPECT_EQ(three.getLidarType(), LidarType::MULTI_LINE);
  EXPECT_EQ(three.getParams().protocol, LidarProtocolType::TCP);
  EXPECT_EQ(three.getParams().max_heartbeat_fail_allowed, 3);
  EXPECT_EQ(three.getParams().heartbeat_interval_ms, 3000);
  EXPECT_EQ(three.getOptionTimeout(), std::chrono::milliseconds(1000));
  // This constructor takes no network or logger configuration, so both pointers are null and
  // callers must test them before use.
  EXPECT_FALSE(three.getNetworkConfig());
  EXPECT_FALSE(three.getLoggerConfig());

  auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, LidarProtocolType::TCP,
                                                 "127.0.0.1", 2401);
  const DeviceConfig shared("b", network, nullptr);
  EXPECT_EQ(shared.getLidarType(), LidarType::SINGLE_LINE);  // defined default
  // Compares the pointers, not the contents: the device refers to the caller's NetworkConfig
  // object.
  EXPECT_EQ(shared.getNetworkConfig(), network);
  EXPECT_EQ(shared.getProtocolType(), LidarProtocolType::TCP);
}

TEST(DeviceConfig, ProtocolWithoutNetworkIsAnOrderlyError) {
  const DeviceConfig config("no-network", LidarType::SINGLE_LINE, LidarProtocolType::UDP);
  // The protocol is taken from the network configuration, not from the UDP stored in the
  // parameters. Without one the call throws instead of following a null pointer.
  EXPECT_THROW(config.getProtocolType(), std::invalid_argument);
}

}  // namespace
}  // namespace tavi_lidar
