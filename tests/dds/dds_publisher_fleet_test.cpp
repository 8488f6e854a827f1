// Publishers of a fleet: they share a few threads of the process, and each
// device's revolutions still reach its subscriber whole and in order.

#include <gtest/gtest.h>
#include <tavi_lidar/dds_publisher.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dds/dds_test_network.h"
#include "dds/ros_subscriber.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;

size_t threadsNamed(const std::string& name) {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) {
      ++count;
    }
  }
  return count;
}

TEST(DdsPublisherFleet, SixPublishersOnFourThreadsEachInOrder) {
  tavi_test::useLoopbackDds();
  const int domain = tavi_test::testDomain();
  constexpr size_t kDevices = 6;
  constexpr size_t kRounds = 6;
  constexpr size_t kBurst = 3;  // revolutions per device per round, not awaited one by one

  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
  std::vector<std::shared_ptr<Device>> devices;
  std::vector<std::unique_ptr<DdsPublisher>> publishers;
  std::vector<std::unique_ptr<tavi_test::RosSubscriber>> subscribers;
  ASSERT_EQ(threadsNamed("tavi-dds"), 0U) << "no other publisher in this process";
  for (size_t i = 0; i < kDevices; ++i) {
    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    simulators.push_back(tavi_test::startSimulator(config));
    devices.push_back(DeviceFactory::create(
        tavi_test::simulatorDeviceConfig(*simulators.back(), "fleet-" + std::to_string(i))));
    ASSERT_EQ(devices.back()->start(), 0);
    DdsPublisherOptions options;
    options.topic = "/fleet/scan_" + std::to_string(i);
    options.domain = domain;
    options.queue_capacity = kBurst * kRounds;  // nothing dropped
    publishers.push_back(std::make_unique<DdsPublisher>(devices.back(), options));
    subscribers.push_back(std::make_unique<tavi_test::RosSubscriber>(static_cast<uint32_t>(domain),
                                                                     publishers.back()->scanTopic(),
                                                                     tavi_test::Kind::kScan, true));
    publishers.back()->start();
  }
  // A thread per publisher up to four, not one each.
  EXPECT_EQ(threadsNamed("tavi-dds"), 4U);
  for (size_t i = 0; i < kDevices; ++i) {
    ASSERT_TRUE(
        tavi_test::waitUntil([&] { return publishers[i]->statistics().matched_readers == 1; }));
  }

  for (size_t round = 1; round <= kRounds; ++round) {
    for (size_t burst = 0; burst < kBurst; ++burst) {
      for (auto& simulator : simulators) {
        ASSERT_TRUE(simulator->emitRevolution());
      }
    }
    for (size_t i = 0; i < kDevices; ++i) {
      ASSERT_TRUE(subscribers[i]->waitFor(round * kBurst, 10s)) << "device " << i;
    }
  }
  for (size_t i = 0; i < kDevices; ++i) {
    SCOPED_TRACE(i);
    const auto& scans = subscribers[i]->scans;
    ASSERT_EQ(scans.size(), kRounds * kBurst);
    for (size_t r = 0; r < scans.size(); ++r) {
      EXPECT_EQ(scans[r].frame_id, "fleet-" + std::to_string(i));
      if (r > 0) {
        // Stamped on arrival from the device: a frame published before an
        // older one of the same device would go back in time.
        EXPECT_GT(scans[r].stamp.nanoseconds(), scans[r - 1].stamp.nanoseconds()) << r;
      }
    }
    const auto statistics = publishers[i]->statistics();
    EXPECT_EQ(statistics.frames_dropped, 0U);
    EXPECT_EQ(statistics.scans_published, kRounds * kBurst);
  }
  publishers.clear();
  // The last publisher gone, the pool's threads are joined.
  EXPECT_EQ(threadsNamed("tavi-dds"), 0U);
}

}  // namespace
}  // namespace tavi_lidar
