// A lidar that reboots between two heartbeats: it answers the next one as
// before, so no recovery runs, but it comes back with its stream off. With
// recovery on, the device re-enables a stream that stays silent; off, it
// sends nothing but the heartbeat.
#include "detail/device/stream_silence.h"

#include <gtest/gtest.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/stream_config.h>

#include <chrono>
#include <memory>

#include "support/log_capture.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavi_lidar::LidarCommandInterface;

// Both codes are narrowed to 16 bits to compare with the code of a recorded request.
constexpr auto kEnableStreaming = static_cast<uint16_t>(LidarCommandInterface::ENABLE_STREAMING);
constexpr auto kHeartbeatRead = static_cast<uint16_t>(LidarCommandInterface::GET_SERIAL_NUMBER);

// Port 0 is passed for the first start, and the port then in use is read back from the simulator.
// The rebooted one gets that number, so the device finds it at the address it already knows.
tavi_lidar_sim::SimulatorConfig simulatorOn(uint16_t port) {
  tavi_lidar_sim::SimulatorConfig config;
  config.port = port;
  return config;
}

// Counts requests that switch the stream on: the payload is the value 1 in four bytes, highest
// first. A request with the same code and another payload is not counted.
size_t streamSwitchesOn(const tavi_lidar_sim::LidarSimulator& simulator) {
  size_t count = 0;
  for (const auto& request : simulator.requests()) {
    if (request.code == kEnableStreaming && request.payload == std::vector<uint8_t>{0, 0, 0, 1}) {
      ++count;
    }
  }
  return count;
}

// At 120 rpm a revolution takes 500 ms, so five make 2500 ms. At 1800 rpm five take about 167 ms
// and are raised to 1000; 300 rpm lands exactly on that floor. A positive configured value is
// taken as it is, even 20 ms, while zero and negative ones select the automatic interval.
TEST(StreamSilenceInterval, ConfiguredOrFiveRevolutionsAndAtLeastASecond) {
  struct Case {
    const char* name;
    int64_t configured_ms;
    uint32_t rpm;
    int64_t expected_ms;
  };
  const Case cases[] = {
      {"configured", 300, 900, 300},
      {"configured_below_a_second", 20, 0, 20},
      {"speed_unknown", 0, 0, 1000},
      {"fast_lidar", 0, 1800, 1000},
      {"slow_lidar", 0, 120, 2500},
      {"five_revolutions_of_a_second", 0, 300, 1000},
      {"negative_is_automatic", -5, 60, 5000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavi_lidar::detail::streamSilenceInterval(c.configured_ms, c.rpm).count(),
              c.expected_ms)
        << c.name;
  }
}

// The parameter is the value given to `recover_connection`.
class StreamSilence : public ::testing::TestWithParam<bool> {};

TEST_P(StreamSilence, StreamOfALidarThatRebootedResumesOnlyWithRecoveryOn) {
  const bool recover = GetParam();
  tavi_test::LogCapture log;
  auto simulator = tavi_test::startSimulator(simulatorOn(0));
  const uint16_t port = simulator->port();

  auto config = tavi_test::simulatorDeviceConfig(*simulator, "rebooted");
  auto params = config->getParams();
  params.enable_heartbeat = true;
  // A silence interval of 300 ms spans about three heartbeats, so the heartbeat keeps being
  // answered while the stream is found silent.
  params.heartbeat_interval_ms = 100;
  params.recover_connection = recover;
  params.stream_silence_ms = 300;
  config->setParams(params);
  auto device = tavi_lidar::DeviceFactory::create(config);

  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  // 20 revolutions a second are 1200 rpm, which differs from the 900 rpm of a fresh simulator.
  // That difference lets the check after the reboot tell a restored speed from the default.
  streams->enableStream(tavi_lidar::LidarStreamType::SCAN, 20.0);
  ASSERT_EQ(device->start(streams, {}), 0);
  ASSERT_FALSE(device->waitForFrame(2s)->isNull());
  // Streaming steadily: nothing to restart.
  ASSERT_TRUE(simulator->waitForRequest(kHeartbeatRead, 5s, 8));
  // Eight heartbeats last over two silence intervals, so a restart in spite of arriving scans
  // would show here.
  EXPECT_EQ(device->getStatistics().stream_restarts, 0u);

  // Rebooted within one heartbeat interval: same port, streaming off,
  // default scan speed.
  simulator.reset();
  // The old simulator had to be destroyed first, because the new one takes over its port.
  simulator = tavi_test::startSimulator(simulatorOn(port));
  ASSERT_FALSE(simulator->streaming());
  ASSERT_EQ(simulator->rpm(), 900u);

  if (recover) {
    ASSERT_TRUE(tavi_test::waitUntil([&] { return simulator->streaming(); }, 10s));
    EXPECT_EQ(simulator->rpm(), 1200u) << "the scan speed was not restored";
    // Empties the queue first, or the wait below could succeed with a frame from before the
    // reboot.
    while (!device->waitForFrame(0ms)->isNull()) {
    }
    EXPECT_FALSE(device->waitForFrame(2s)->isNull());
    const auto statistics = device->getStatistics();
    EXPECT_GE(statistics.stream_restarts, 1u);
    EXPECT_EQ(statistics.recoveries, 0u) << "the heartbeat noticed the reboot after all";
    EXPECT_GE(log.count(spdlog::level::warn,
                        "Device rebooted has received no scan data for 300 ms: re-enabling "
                        "streaming"),
              1u);
    EXPECT_TRUE(log.waitFor("Device rebooted: streaming re-enabled"));

    // A stopped device is silent on purpose: never restarted.
    ASSERT_EQ(device->stop(), 0);
    // Forgets the re-enabling and whatever stopping sent, so the count below covers the stopped
    // time alone.
    simulator->clearObservations();
    ASSERT_TRUE(simulator->waitForRequest(kHeartbeatRead, 5s, 10));
    EXPECT_EQ(streamSwitchesOn(*simulator), 0u);
    EXPECT_FALSE(simulator->streaming());
  } else {
    // Ten heartbeats, over three silence intervals: nothing but the probes.
    ASSERT_TRUE(simulator->waitForRequest(kHeartbeatRead, 5s, 10));
    // This list belongs to the second simulator, so it starts at the reboot and lacks the commands
    // of the first start.
    for (const auto& request : simulator->requests()) {
      EXPECT_EQ(request.code, kHeartbeatRead);
    }
    EXPECT_FALSE(simulator->streaming());
    EXPECT_EQ(device->getStatistics().stream_restarts, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Setting, StreamSilence, ::testing::Bool(), [](const auto& test) {
  return test.param ? "RecoveryOn" : "RecoveryOff";
});

}  // namespace
