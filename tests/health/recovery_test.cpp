// Connection events and opt-in recovery across a simulator that goes away
// mid-stream and comes back on the same port with a fresh state.
#include <gtest/gtest.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/stream_config.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavi_lidar::ConnectionEvent;
using tavi_lidar::ConnectionState;
using tavi_lidar::LidarCommandInterface;
using tavi_lidar::LidarOption;
using tavi_lidar::LidarStreamType;

// Connection events from another thread, tagged with where they came from.
class ConnectionLog {
 public:
  // The lock ends before the notify, so a woken waiter does not run straight into a mutex that is
  // still held.
  void add(const std::string& source, const ConnectionEvent& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(source + ":" +
                        (event.state == ConnectionState::REACHABLE ? "reachable" : "unreachable"));
    }
    changed_.notify_all();
  }
  // `count` is the total since the log was made, not the number of new events: after waitFor(2),
  // waitFor(4) waits for two more. Events that came before the call count as well, so none is
  // missed. Returns false when the time runs out first.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can compare it while callbacks go on
  // adding.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Port 0 is for the first start, where the test reads back the port in use; the restart passes
// that number so that the device finds the lidar at the same address.
tavi_lidar_sim::SimulatorConfig simulatorOn(uint16_t port) {
  tavi_lidar_sim::SimulatorConfig config;
  config.port = port;
  return config;
}

// A zero time-out makes waitForFrame return a null frame once the queue is empty, which ends the
// loop.
void drain(tavi_lidar::Device& device) {
  while (!device.waitForFrame(0ms)->isNull()) {
  }
}

class Recovery : public ::testing::TestWithParam<bool> {};

// Both runs go through the same outage and must log the same events. They differ in what the
// device sends once the lidar answers again.
TEST_P(Recovery, LidarThatComesBackStreamsAgainOnlyWithRecoveryOn) {
  const bool recover = GetParam();
  // Made first: the first manager of the process sets up the logger, which
  // must not change under a running heartbeat.
  tavi_lidar::DeviceManager manager;
  auto simulator = tavi_test::startSimulator(simulatorOn(0));
  const uint16_t port = simulator->port();

  auto config = tavi_test::simulatorDeviceConfig(*simulator, "front");
  auto params = config->getParams();
  // `params` is a copy, so the changes take effect only through setParams(). The heartbeat runs
  // every 100 ms with one failure allowed, which keeps the outage short to detect.
  params.enable_heartbeat = true;
  params.max_heartbeat_fail_allowed = 1;
  params.heartbeat_interval_ms = 100;
  params.recover_connection = recover;
  config->setParams(params);
  auto device = tavi_lidar::DeviceFactory::create(config);

  ConnectionLog log;
  // The device's own callback and the manager's write to the same log, so each change of state
  // gives two entries: "device" first, then the manager's name for it, "front".
  device->setConnectionCallback([&](const ConnectionEvent& event) { log.add("device", event); });
  manager.addDevice(device);
  manager.setOnConnectionStateCallback(
      [&](const std::string& name, const ConnectionEvent& event) { log.add(name, event); });

  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  // 20 revolutions a second are 20 x 60 = 1200 rpm. That differs from the default of 900, so the
  // speed later shows whether the settings were sent again.
  streams->enableStream(LidarStreamType::SCAN, 20.0);
  ASSERT_EQ(device->start(streams, {}), 0);
  ASSERT_EQ(simulator->rpm(), 1200U);
  ASSERT_FALSE(device->waitForFrame(2s)->isNull());

  simulator.reset();  // gone mid-stream
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"device:unreachable", "front:unreachable"}));
  std::array<uint8_t, 4> bytes{};
  size_t length = 0;
  if (recover) {
    // Refused at once instead of waiting for the time-out.
    EXPECT_EQ(device->getOption(LidarOption::SCAN_SPEED, bytes.data(), bytes.size(), &length), 1);
    EXPECT_EQ(device->getStatistics().commands_failed_fast, 1U);
  }
  // Frames from before the outage may still be queued. Without this, the wait for a frame after
  // the restart could be met by an old one.
  drain(*device);

  // Back on the same port, streaming off, default scan speed.
  simulator = tavi_test::startSimulator(simulatorOn(port));
  // The new simulator knows nothing of the earlier 1200 rpm, so finding that speed below proves
  // that the device restored it.
  ASSERT_EQ(simulator->rpm(), 900U);
  ASSERT_TRUE(log.waitFor(4));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"device:unreachable", "front:unreachable",
                                                    "device:reachable", "front:reachable"}));
  // Nothing waits between the reachable event and the checks below, so recovery must have
  // finished, and been counted, before the event is reported.
  const auto statistics = device->getStatistics();
  EXPECT_GE(statistics.heartbeat_misses, 1U);
  if (recover) {
    EXPECT_TRUE(simulator->streaming());
    EXPECT_EQ(simulator->rpm(), 1200U);
    EXPECT_FALSE(device->waitForFrame(2s)->isNull());
    EXPECT_EQ(statistics.recoveries, 1U);
    EXPECT_EQ(device->getOption(LidarOption::SCAN_SPEED, bytes.data(), bytes.size(), &length), 0);
  } else {
    // Only the heartbeat's own reads reach the lidar.
    ASSERT_TRUE(simulator->waitForRequest(
        static_cast<uint16_t>(LidarCommandInterface::GET_SERIAL_NUMBER), 5s, 2));
    // The wait above lets heartbeats reach the new simulator first, so a command that tried to
    // restore the stream would have had time to show up in this list.
    for (const auto& request : simulator->requests()) {
      EXPECT_EQ(request.code, static_cast<uint16_t>(LidarCommandInterface::GET_SERIAL_NUMBER));
      EXPECT_EQ(request.payload, std::vector<uint8_t>(64, 0));
    }
    EXPECT_FALSE(simulator->streaming());
    EXPECT_EQ(simulator->rpm(), 900U);
    EXPECT_EQ(statistics.recoveries, 0U);
    EXPECT_EQ(statistics.commands_failed_fast, 0U);
  }
  // Still four entries: the state changed once each way and did not flap.
  EXPECT_EQ(log.events().size(), 4U);
  manager.removeDevice("front");
}

// Bool() runs the test with false and true, named "Off" and "On" in the results.
INSTANTIATE_TEST_SUITE_P(Setting, Recovery, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "On" : "Off"; });

}  // namespace
