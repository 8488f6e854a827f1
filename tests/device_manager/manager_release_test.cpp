// A host that drops the last reference to a manager inside a callback running
// on a thread of one of its devices: the process goes on, no callback of the
// manager starts any more, and its teardown (devices stopped and released)
// completes on a library thread once the callback has returned.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>

#include <atomic>
#include <memory>
#include <string>

#include "detail/device/device_reaper.h"
#include "device_manager/manager_test_support.h"
#include "support/log_capture.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;

enum class Where {
  kFrameCallback,           // the device's start callback, transport thread
  kDeviceConnection,        // the device's own connection callback, heartbeat thread
  kManagerConnectionState,  // the manager's connection-state callback, heartbeat thread
};

struct Case {
  const char* name;
  Where where;
};

class ManagerReleasedInsideDeviceCallback : public tavi_test::DeviceManagerTest,
                                            public ::testing::WithParamInterface<Case> {};

TEST_P(ManagerReleasedInsideDeviceCallback, TeardownCompletesOnALibraryThread) {
  const Case& c = GetParam();
  const bool heartbeat = c.where != Where::kFrameCallback;
  tavi_test::LogCapture log;
  tavi_lidar_sim::SimulatorConfig simulator_config;
  simulator_config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(simulator_config);
  auto config = tavi_test::simulatorDeviceConfig(*simulator, "managed");
  if (heartbeat) {
    auto params = config->getParams();
    params.enable_heartbeat = true;
    params.max_heartbeat_fail_allowed = 1;
    params.heartbeat_interval_ms = 50;
    config->setParams(params);
  }

  tavi_test::ManagerHolder host;
  std::atomic<bool> away{false};
  std::atomic<int> forwarded_after_release{0};
  auto device = DeviceFactory::create(config);
  host.manager->addDevice(device);
  const auto release_when_back = [&host, &away](ConnectionState state) {
    if (state == ConnectionState::UNREACHABLE) {
      away = true;
    } else {
      host.release();
    }
  };
  switch (c.where) {
    case Where::kFrameCallback:
      ASSERT_EQ(device->start(std::make_shared<StreamConfig>(),
                              [&host](std::shared_ptr<Frame>) { host.release(); }),
                0);
      break;
    case Where::kDeviceConnection:
      device->setConnectionCallback(
          [&release_when_back](const ConnectionEvent& event) { release_when_back(event.state); });
      // Called after the device's own callback: it must find the manager gone.
      host.manager->setOnConnectionStateCallback(
          [&host, &forwarded_after_release](const std::string&, const ConnectionEvent&) {
            if (host.releases > 0) {
              ++forwarded_after_release;
            }
          });
      host.manager->start();
      break;
    case Where::kManagerConnectionState:
      host.manager->setOnConnectionStateCallback(
          [&release_when_back](const std::string&, const ConnectionEvent& event) {
            release_when_back(event.state);
          });
      host.manager->start();
      break;
  }
  device.reset();  // the manager holds the last reference
  ASSERT_TRUE(simulator->streaming());

  if (heartbeat) {
    simulator->updateFaults([](tavi_lidar_sim::FaultConfig& faults) { faults.silent = true; });
    ASSERT_TRUE(tavi_test::waitUntil([&] { return away.load(); }, 10s));
    simulator->updateFaults([](tavi_lidar_sim::FaultConfig& faults) { faults.silent = false; });
  } else {
    ASSERT_TRUE(simulator->emitRevolution());
  }
  ASSERT_TRUE(tavi_test::waitUntil([&] { return host.releases > 0; }, 10s));

  ASSERT_TRUE(log.waitFor("Device managed destroyed", 20s));
  detail::DeviceReaper::instance().drain();
  EXPECT_FALSE(simulator->streaming()) << "the teardown did not switch the stream off";
  EXPECT_EQ(log.count(spdlog::level::info, tavi_test::kManagerReleasedLine), 1u);
  EXPECT_EQ(log.count(spdlog::level::info, "stop all devices done"), 1u);
  EXPECT_EQ(log.count(spdlog::level::err, "Failed to stop device: managed"), 0u);
  EXPECT_EQ(forwarded_after_release, 0);
  EXPECT_EQ(host.releases, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, ManagerReleasedInsideDeviceCallback,
    ::testing::Values(Case{"FrameCallback", Where::kFrameCallback},
                      Case{"DeviceConnectionCallback", Where::kDeviceConnection},
                      Case{"ManagerConnectionStateCallback", Where::kManagerConnectionState}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavi_lidar
