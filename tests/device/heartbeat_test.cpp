/*
 * Drives a device's heartbeat against a simulated lidar that can be told to stop answering.
 * heartbeatConfig() sets the failure limit and the interval, and the tests then watch the device
 * from three sides: its reachability flag, its log lines and the requests the simulator has
 * recorded. Neither test calls start(), since the heartbeat already runs once the device is
 * created.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>

#include <algorithm>
#include <thread>

#include "support/log_capture.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

std::shared_ptr<DeviceConfig> heartbeatConfig(const tavi_lidar_sim::LidarSimulator& simulator,
                                              int32_t limit, int64_t interval_ms) {
  auto config = tavi_test::simulatorDeviceConfig(simulator, "beat");
  DeviceParams params = config->getParams();
  params.enable_heartbeat = true;
  params.max_heartbeat_fail_allowed = limit;
  params.heartbeat_interval_ms = interval_ms;
  config->setParams(params);
  return config;
}

TEST(Heartbeat, LostAndRegainedLidar) {
  tavi_lidar_sim::SimulatorConfig sim_config;
  sim_config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(sim_config);
  tavi_test::LogCapture log;
  // Three failures in a row, at an interval of 20 ms, make the lidar unreachable. The capture is
  // made before the device because the settings are logged during creation.
  auto device = DeviceFactory::create(heartbeatConfig(*simulator, 3, 20));
  EXPECT_EQ(log.count(spdlog::level::info, "enable_heartbeat: true"), 1u);
  ASSERT_TRUE(log.waitFor("Starting heartbeat thread"));
  ASSERT_TRUE(
      tavi_test::waitUntil([&] { return device->isNetworkReachable(); }, std::chrono::seconds(5)));

  simulator->updateFaults([](auto& f) { f.silent = true; });
  ASSERT_TRUE(log.waitFor("Device is not reachable", std::chrono::seconds(15)));
  EXPECT_FALSE(device->isNetworkReachable());
  std::vector<std::string> verdicts;
  // Other lines may be logged in between, so only the failure counts and the verdict are kept;
  // their order must be 1, 2, 3, then the verdict.
  for (const auto& message : log.messages()) {
    if (message.rfind("send heartbeat failed", 0) == 0 || message == "Device is not reachable") {
      verdicts.push_back(message);
    }
  }
  EXPECT_EQ(verdicts,
            (std::vector<std::string>{
                "send heartbeat failed, fail count: 1", "send heartbeat failed, fail count: 2",
                "send heartbeat failed, fail count: 3", "Device is not reachable"}));
  EXPECT_EQ(log.count("Device is not reachable"), 1u);

  simulator->resumeAnswering();
  ASSERT_TRUE(
      tavi_test::waitUntil([&] { return device->isNetworkReachable(); }, std::chrono::seconds(5)));
  // Drops the lines of the first outage: otherwise the old "fail count: 1" would satisfy the wait
  // below at once.
  log.clear();
  // Counting starts again from zero after an answer.
  simulator->updateFaults([](auto& f) { f.silent = true; });
  ASSERT_TRUE(log.waitFor("send heartbeat failed, fail count: 1", std::chrono::seconds(5)));
  EXPECT_TRUE(device->isNetworkReachable());  // one failure is below the limit
}

TEST(Heartbeat, HeartbeatsReadTheSerialNumber) {
  tavi_lidar_sim::SimulatorConfig sim_config;
  sim_config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(sim_config);
  auto device = DeviceFactory::create(heartbeatConfig(*simulator, 3, 10));
  // Forgets the requests made while the device was created, so that the loop below sees heartbeats
  // alone.
  simulator->clearObservations();
  ASSERT_TRUE(simulator->waitForRequest(0x209, std::chrono::seconds(5), 3));
  for (const auto& request : simulator->requests()) {
    EXPECT_EQ(request.code, 0x209);
    EXPECT_EQ(request.payload, std::vector<uint8_t>(64, 0));
  }
  // Teardown does not wait for a long pause to end.
  device.reset();
}

}  // namespace
}  // namespace tavi_lidar
