/*
 * Takes devices through start, stop and destruction and checks the effect on the simulator. Most
 * tests start a simulator, create a device, clear the requests that construction left behind, act,
 * and then pick out the recorded writes by code: 0x10F switches the stream and 0x105 sets the scan
 * speed. The simulator is declared before the device, so the device is destroyed first, while the
 * lidar can still answer its last command.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "support/log_capture.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using Bytes = std::vector<uint8_t>;
using tavi_lidar_sim::LidarSimulator;

// The default of 900 rpm is 900 / 60 = 15 revolutions per second, which is one of the supported
// scan frequencies.
std::unique_ptr<LidarSimulator> manualSimulator(uint32_t rpm = 900) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  config.rpm = rpm;
  return tavi_test::startSimulator(config);
}

// Keeps the order in which the requests were recorded, so callers may index the result to check a
// sequence. It is empty when the code was not sent.
std::vector<tavi_lidar_sim::ReceivedRequest> requestsWithCode(const LidarSimulator& simulator,
                                                              uint16_t code) {
  std::vector<tavi_lidar_sim::ReceivedRequest> out;
  for (const auto& request : simulator.requests()) {
    if (request.code == code) {
      out.push_back(request);
    }
  }
  return out;
}

TEST(DeviceLifecycle, StopBeforeStartSendsNothing) {
  auto simulator = manualSimulator();
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "idle"));
  simulator->clearObservations();
  tavi_test::LogCapture log;
  // Stopping a device that was never started counts as success, and the log line is the only sign
  // of it.
  EXPECT_EQ(device->stop(), 0);
  EXPECT_EQ(log.count(spdlog::level::info, "Device idle is not started"), 1u);
  EXPECT_EQ(simulator->counters().requests, 0u);
}

TEST(DeviceLifecycle, StartSwitchesTheStreamOffThenOn) {
  auto simulator = manualSimulator();
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "s"));
  simulator->clearObservations();
  tavi_test::LogCapture log;
  EXPECT_EQ(device->start(), 0);
  EXPECT_TRUE(simulator->streaming());
  // The switch is a four-byte number, high byte first. The order matters as much as the values:
  // with the two writes swapped, the stream would be off after start.
  const auto writes = requestsWithCode(*simulator, 0x10F);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].payload, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(writes[1].payload, (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(log.count(spdlog::level::info, "Device s started"), 1u);

  EXPECT_EQ(device->stop(), 0);
  EXPECT_FALSE(simulator->streaming());
  EXPECT_EQ(log.count(spdlog::level::info, "Device s stopped"), 1u);
}

// The speed is the frequency times 60, so 25 Hz needs 1500 rpm and 15 Hz needs 900. It is written
// only when it differs from the speed the lidar already has, which is why 25 Hz at 1500 rpm
// expects no write.
TEST(DeviceLifecycle, ScanFrequencySetsTheScanSpeed) {
  struct Case {
    const char* name;
    uint32_t rpm;
    std::vector<std::pair<LidarStreamType, double>> streams;
    std::optional<uint32_t> written;  // scan speed written, if any
  };
  // In the 12 Hz case the POINT_CLOUD rate does not step in for the skipped scan rate: its 20 Hz
  // would mean 1200 rpm, yet no write is expected. The IMU rate likewise has no influence on the
  // speed.
  const Case cases[] = {
      {"25 Hz at 900 rpm", 900, {{LidarStreamType::SCAN, 25.0}}, 1500},
      {"25 Hz at 1500 rpm", 1500, {{LidarStreamType::SCAN, 25.0}}, std::nullopt},
      {"15 Hz at 1800 rpm", 1800, {{LidarStreamType::SCAN, 15.0}}, 900},
      {"12 Hz is skipped",
       900,
       {{LidarStreamType::SCAN, 12.0}, {LidarStreamType::POINT_CLOUD, 20.0}},
       std::nullopt},
      {"only IMU", 900, {{LidarStreamType::IMU, 200.0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto simulator = manualSimulator(c.rpm);
    auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
    simulator->clearObservations();
    auto streams = std::make_shared<StreamConfig>();
    for (const auto& [type, hz] : c.streams) {
      streams->enableStream(type, hz);
    }
    EXPECT_EQ(device->start(streams, nullptr), 0);
    const auto writes = requestsWithCode(*simulator, 0x105);
    if (c.written) {
      ASSERT_EQ(writes.size(), 1u);
      // High byte first: 1500 is 0x05DC and goes out as 00 00 05 DC.
      Bytes expected(4);
      expected[0] = static_cast<uint8_t>(*c.written >> 24);
      expected[1] = static_cast<uint8_t>(*c.written >> 16);
      expected[2] = static_cast<uint8_t>(*c.written >> 8);
      expected[3] = static_cast<uint8_t>(*c.written);
      EXPECT_EQ(writes[0].payload, expected);
      // Shows that the lidar took the new speed, not only that the request arrived.
      EXPECT_EQ(simulator->rpm(), *c.written);
    } else {
      EXPECT_TRUE(writes.empty());
    }
    // Holds for every case: a skipped frequency does not keep the stream from starting.
    EXPECT_TRUE(simulator->streaming());
  }
}

// An unsupported frequency is no reason to fail: start still returns 0 and the stream runs at the
// old speed. The simulator turns at 1200 rpm, which the warning has to quote.
TEST(DeviceLifecycle, UnsupportedScanFrequencyWarnsOnceAndKeepsTheSpeed) {
  struct Case {
    const char* name;
    double hz;
    const char* warning;
  };
  // Frequencies are matched exactly, so 20.5 is not rounded to the supported 20. NaN compares
  // unequal to every number and must still end in the warning rather than in a speed computed from
  // it.
  const Case cases[] = {
      {"10 Hz", 10.0,
       "Scan frequency 10 Hz is not supported (15, 20, 25, 30 Hz); the scan speed stays 1200 RPM"},
      {"zero", 0.0,
       "Scan frequency 0 Hz is not supported (15, 20, 25, 30 Hz); the scan speed stays 1200 RPM"},
      {"negative", -5.0,
       "Scan frequency -5 Hz is not supported (15, 20, 25, 30 Hz); the scan speed stays 1200 RPM"},
      {"fraction", 20.5,
       "Scan frequency 20.5 Hz is not supported (15, 20, 25, 30 Hz); the scan speed stays 1200 "
       "RPM"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(),
       "Scan frequency nan Hz is not supported (15, 20, 25, 30 Hz); the scan speed stays 1200 RPM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto simulator = manualSimulator(1200);
    auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
    simulator->clearObservations();
    tavi_test::LogCapture log;
    auto streams = std::make_shared<StreamConfig>();
    streams->enableStream(LidarStreamType::SCAN, c.hz);
    EXPECT_EQ(device->start(streams, nullptr), 0);
    EXPECT_EQ(log.count(spdlog::level::warn, c.warning), 1u);
    // Counts warnings of any wording, so a second one with a different text fails too.
    size_t warnings = 0;
    for (const auto& line : log.lines()) {
      warnings += line.level == spdlog::level::warn ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(requestsWithCode(*simulator, 0x105).empty());
    EXPECT_EQ(simulator->rpm(), 1200u);
    EXPECT_TRUE(simulator->streaming());
  }
  // A supported frequency says nothing.
  auto simulator = manualSimulator(1200);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  // Capturing starts after create, so only lines logged by start are judged.
  tavi_test::LogCapture log;
  auto streams = std::make_shared<StreamConfig>();
  // 25 Hz needs 1500 rpm while the lidar turns at 1200, so a speed change is due here and must
  // also pass without a warning.
  streams->enableStream(LidarStreamType::SCAN, 25.0);
  EXPECT_EQ(device->start(streams, nullptr), 0);
  for (const auto& line : log.lines()) {
    EXPECT_NE(line.level, spdlog::level::warn) << line.message;
  }
}

TEST(DeviceLifecycle, RejectedScanSpeedDoesNotStart) {
  auto simulator = manualSimulator();
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  simulator->clearObservations();
  // The scan-speed read is answered, the write is not.
  simulator->stopAnsweringAfter(1);
  tavi_test::LogCapture log;
  auto streams = std::make_shared<StreamConfig>();
  // 20 Hz needs 1200 rpm and the simulator turns at 900, so a write is due. With 15 Hz the speeds
  // would match and there would be no write to fail.
  streams->enableStream(LidarStreamType::SCAN, 20.0);
  EXPECT_EQ(device->start(streams, nullptr), 1);
  // The message carries the requested frequency, 20, not the speed of 1200 rpm.
  EXPECT_EQ(log.count(spdlog::level::err, "Failed to set scan speed: 20"), 1u);
  // The speed is settled before the stream is touched, so neither the off nor the on command goes
  // out.
  EXPECT_TRUE(requestsWithCode(*simulator, 0x10F).empty());
}

TEST(DeviceLifecycle, DestroyingAStreamingDeviceStopsTheStream) {
  auto simulator = manualSimulator();
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "last"));
  ASSERT_EQ(device->start(), 0);
  // Drops the two switch writes made by start, leaving only what destruction sends.
  simulator->clearObservations();
  tavi_test::LogCapture log;
  // The device is destroyed here by hand because at the end of the scope the capture, declared
  // later, would be gone first and the checks already done.
  device.reset();
  const auto writes = requestsWithCode(*simulator, 0x10F);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].payload, (Bytes{0, 0, 0, 0}));
  EXPECT_FALSE(simulator->streaming());
  // One copy is searched twice, so that both iterators belong to the same vector and can be
  // compared.
  const auto messages = log.messages();
  const auto destroying = std::find(messages.begin(), messages.end(), "Destroying device: last");
  const auto destroyed = std::find(messages.begin(), messages.end(), "Device last destroyed");
  // Both lines must be found before their order means anything: if the second were missing, its
  // iterator would be end() and the comparison below would still hold.
  ASSERT_NE(destroying, messages.end());
  ASSERT_NE(destroyed, messages.end());
  EXPECT_LT(destroying, destroyed);
}

TEST(DeviceLifecycle, MultiPortDeviceUsesTheCommandChannel) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  config.multi_port = true;
  auto simulator = tavi_test::startSimulator(config);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  // The serial number shows that commands get through, and the frame below shows that scan data
  // does as well.
  EXPECT_EQ(device->getInfo().serial_number, "TQ410SIM0001");
  ASSERT_EQ(device->start(), 0);
  ASSERT_TRUE(simulator->emitRevolution());
  // The result is dereferenced unchecked: a timeout is expected to show as a frame whose isNull()
  // is true, not as a null pointer.
  EXPECT_FALSE(device->waitForFrame(std::chrono::seconds(2))->isNull());
}

// Covers commands only: one text read during construction and one number read afterwards. No
// stream is started.
TEST(DeviceLifecycle, TcpDevice) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  config.transport = tavi_lidar_sim::Transport::kTcp;
  auto simulator = tavi_test::startSimulator(config);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  EXPECT_EQ(device->getInfo().model, "TQ410");
  EXPECT_EQ(device->getIntOption(LidarOption::SCAN_SPEED), 900);
}

}  // namespace
}  // namespace tavi_lidar
