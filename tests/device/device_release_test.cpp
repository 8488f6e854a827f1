// A host that drops the last reference to a device inside one of the device's
// own callbacks: the process goes on, the Device is gone at once, no callback
// of it starts any more, and its teardown (stream off, threads joined)
// completes on a library thread once the callback has returned.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/recorder.h>
#include <tavi_lidar/stream_config.h>

#include <atomic>
#include <memory>
#include <string>

#include "config/config_test_support.h"
#include "detail/device/device_reaper.h"
#include "support/log_capture.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;

enum class Where { kStartCallback, kObserver, kConnectionCallback };

struct Case {
  const char* name;
  Where where;
  uint32_t transport_threads;  // 0: the device's own loop thread
};

// What the host keeps: the only reference to the device, dropped by the
// callback.
struct Host {
  std::shared_ptr<Device> device;
  std::weak_ptr<Device> watch;
  std::atomic<int> releases{0};
  std::atomic<bool> gone_at_once{false};

  void release() {
    device.reset();
    gone_at_once = watch.expired();
    ++releases;  // last: the test waits for it
  }
};

class ReleaseInsideCallback : public ::testing::TestWithParam<Case> {};

TEST_P(ReleaseInsideCallback, TeardownCompletesOnALibraryThread) {
  const Case& c = GetParam();
  tavi_test::LogCapture log;
  tavi_lidar_sim::SimulatorConfig simulator_config;
  simulator_config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(simulator_config);

  auto config = tavi_test::simulatorDeviceConfig(*simulator, "released");
  config->getNetworkConfig()->setTransportThreads(c.transport_threads);
  if (c.where == Where::kConnectionCallback) {
    auto params = config->getParams();
    params.enable_heartbeat = true;
    params.max_heartbeat_fail_allowed = 1;
    params.heartbeat_interval_ms = 50;
    config->setParams(params);
  }

  Host host;
  host.device = DeviceFactory::create(config);
  host.watch = host.device;
  std::atomic<bool> away{false};
  const auto release = [&host](std::shared_ptr<Frame>) { host.release(); };
  switch (c.where) {
    case Where::kStartCallback:
      ASSERT_EQ(host.device->start(std::make_shared<StreamConfig>(), release), 0);
      break;
    case Where::kObserver:
      host.device->registerFrameObserver(5, release);
      ASSERT_EQ(host.device->start(), 0);
      break;
    case Where::kConnectionCallback:
      host.device->setConnectionCallback([&host, &away](const ConnectionEvent& event) {
        if (event.state == ConnectionState::UNREACHABLE) {
          away = true;
        } else {
          host.release();
        }
      });
      ASSERT_EQ(host.device->start(), 0);
      break;
  }
  ASSERT_TRUE(simulator->streaming());

  if (c.where == Where::kConnectionCallback) {
    simulator->updateFaults([](tavi_lidar_sim::FaultConfig& faults) { faults.silent = true; });
    ASSERT_TRUE(tavi_test::waitUntil([&] { return away.load(); }, 10s));
    simulator->updateFaults([](tavi_lidar_sim::FaultConfig& faults) { faults.silent = false; });
  } else {
    ASSERT_TRUE(simulator->emitRevolution());
  }
  ASSERT_TRUE(tavi_test::waitUntil([&] { return host.releases > 0; }, 10s));
  EXPECT_TRUE(host.gone_at_once);
  // Data already on its way finds the device released: no callback starts.
  simulator->emitRevolution();

  ASSERT_TRUE(log.waitFor("Device released destroyed", 10s));
  EXPECT_FALSE(simulator->streaming()) << "the teardown did not switch the stream off";
  EXPECT_EQ(log.count(spdlog::level::info,
                      "Device released released inside its own callback: "
                      "its teardown continues on a library thread"),
            1u);
  EXPECT_EQ(log.count(spdlog::level::err, "Failed to stop device: released"), 0u);
  EXPECT_EQ(host.releases, 1);
  // The rest of the teardown logs too: done before the log capture goes.
  detail::DeviceReaper::instance().drain();
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ReleaseInsideCallback,
                         ::testing::Values(Case{"StartCallback", Where::kStartCallback, 0},
                                           Case{"Observer", Where::kObserver, 0},
                                           Case{"ConnectionCallback", Where::kConnectionCallback,
                                                0},
                                           Case{"ObserverOnSharedTransport", Where::kObserver, 1}),
                         [](const auto& test) { return std::string(test.param.name); });

// A recorder that holds the last reference to its device, destroyed inside
// the device's start callback: the file is finalised there, the device torn
// down on a library thread.
TEST(RecorderReleasedInsideCallback, HoldingTheLastDeviceReference) {
  tavi_test::LogCapture log;
  tavi_test::TempDir dir;
  tavi_lidar_sim::SimulatorConfig simulator_config;
  simulator_config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(simulator_config);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "recorded"));
  auto recorder = std::make_shared<Recorder>(device, (dir.path() / "scans.mcap").string());
  recorder->start();
  std::atomic<bool> released{false};
  ASSERT_EQ(device->start(std::make_shared<StreamConfig>(),
                          [&recorder, &released](std::shared_ptr<Frame>) {
                            recorder.reset();
                            released = true;
                          }),
            0);
  device.reset();

  ASSERT_TRUE(simulator->emitRevolution());
  ASSERT_TRUE(tavi_test::waitUntil([&] { return released.load(); }, 10s));
  ASSERT_TRUE(log.waitFor("Device recorded destroyed", 10s));
  EXPECT_FALSE(simulator->streaming());
  detail::DeviceReaper::instance().drain();
}

}  // namespace
}  // namespace tavi_lidar
