// A host that drops the last reference to a manager inside one of its
// device-change callbacks, on the discovery thread (arrival) or the checker
// thread (departure): the process goes on and the teardown completes on a
// library thread. Over real multicast inside a network namespace made by the
// test (skipped where namespaces are unavailable).

#include <gtest/gtest.h>
#include <tavi_lidar/device_manager.h>

#include <atomic>
#include <string>

#include "detail/device/device_reaper.h"
#include "device_manager/manager_test_support.h"
#include "support/log_capture.h"
#include "support/network_namespace.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  bool on_departure;
};

class ManagerReleasedInsideDeviceChange : public tavi_test::DeviceManagerTest,
                                          public ::testing::WithParamInterface<Case> {};

TEST_P(ManagerReleasedInsideDeviceChange, TeardownCompletesOnALibraryThread) {
  const Case& c = GetParam();
  bool released = false;
  bool torn_down = false;
  size_t release_lines = 0;
  std::atomic<int> calls_after_release{0};
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    tavi_test::LogCapture log;
    tavi_lidar_sim::SimulatorConfig config;
    config.mdns = true;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    auto simulator = tavi_test::startSimulator(config);
    tavi_test::ManagerHolder host;
    std::atomic<bool> arrived{false};
    const auto counted = [&host, &calls_after_release] {
      if (host.releases > 0) {
        ++calls_after_release;
      }
    };
    host.manager->setOnDeviceChangedCallback(
        [&](const std::string&, const unsigned short&) {
          counted();
          arrived = true;
          if (!c.on_departure) {
            host.release();
          }
        },
        [&](const std::string&, const unsigned short&) {
          counted();
          host.release();
        });
    if (c.on_departure && tavi_test::waitUntil([&] { return arrived.load(); }, 10s)) {
      simulator.reset();  // gone quiet: departs three to four seconds later
    }
    released = tavi_test::waitUntil([&] { return host.releases > 0; }, 15s);
    torn_down = log.waitFor("stop all devices done", 10s);
    // Discovery and the checker are joined before the namespace goes.
    detail::DeviceReaper::instance().drain();
    release_lines = log.count(spdlog::level::info, tavi_test::kManagerReleasedLine);
  });
  if (!skip.empty()) {
    GTEST_SKIP() << "cannot make a network namespace, so discovery is not exercised: " << skip;
  }
  ASSERT_TRUE(released) << "the callback never ran";
  EXPECT_TRUE(torn_down);
  EXPECT_EQ(release_lines, 1u);
  EXPECT_EQ(calls_after_release, 0);
}

INSTANTIATE_TEST_SUITE_P(DeviceChanges, ManagerReleasedInsideDeviceChange,
                         ::testing::Values(Case{"OnArrival", false}, Case{"OnDeparture", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// Replacing the callbacks from inside an arrival, on the discovery thread:
// the running service cannot be replaced there, so it goes on and the next
// event (the departure) reaches the new callbacks.
using tavi_test::DeviceManagerTest;

TEST_F(DeviceManagerTest, CallbacksReplacedInsideAnArrivalTakeEffect) {
  std::atomic<int> first_arrivals{0};
  std::atomic<int> later_departures{0};
  const std::string skip = tavi_test::runInNetworkNamespace([&] {
    tavi_test::LogCapture log;
    tavi_lidar_sim::SimulatorConfig config;
    config.mdns = true;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    auto simulator = tavi_test::startSimulator(config);
    DeviceManager manager;
    const auto ignore = [](const std::string&, const unsigned short&) {};
    const auto departed = [&](const std::string&, const unsigned short&) { ++later_departures; };
    manager.setOnDeviceChangedCallback(
        [&](const std::string&, const unsigned short&) {
          if (first_arrivals++ == 0) {
            manager.setOnDeviceChangedCallback(ignore, departed);
          }
        },
        ignore);
    if (tavi_test::waitUntil([&] { return first_arrivals.load() > 0; }, 10s)) {
      simulator.reset();  // gone quiet: departs three to four seconds later
      tavi_test::waitUntil([&] { return later_departures.load() > 0; }, 10s);
    }
  });
  if (!skip.empty()) {
    GTEST_SKIP() << "cannot make a network namespace, so discovery is not exercised: " << skip;
  }
  EXPECT_EQ(first_arrivals, 1);
  EXPECT_EQ(later_departures, 1);
}

}  // namespace
}  // namespace tavi_lidar
