// Complete revolutions only: damaged revolutions are dropped and counted when
// the setting is on, and published as today when it is off.
#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include <functional>
#include <string>
#include <vector>

#include "health/health_support.h"

namespace {

using tavi_lidar::DeviceConfig;
using tavi_lidar::DeviceStatistics;
using tavi_lidar::ScanFrame;
using tavi_lidar_sim::FaultConfig;
using tavi_test::StreamingRig;

// Point counts of the frames queued on the device, oldest first.
std::vector<size_t> queuedPointCounts(tavi_lidar::Device& device) {
  std::vector<size_t> counts;
  for (;;) {
    auto frame = device.waitForFrame(std::chrono::milliseconds(0));
    if (frame->isNull()) {
      return counts;
    }
    counts.push_back(std::static_pointer_cast<ScanFrame>(frame)->toScan().ranges.size());
  }
}

struct Case {
  std::string name;
  std::function<void(FaultConfig&)> fault;
  std::vector<size_t> points_when_off;  // two revolutions of 18 blocks of 100 points
  uint64_t DeviceStatistics::*dropped_cause;
};

TEST(CompleteRevolutions, DamagedRevolutionsAreDroppedOnlyWithTheSettingOn) {
  const std::vector<Case> cases = {
      {"clean", [](FaultConfig&) {}, {1800, 1800}, nullptr},
      // Block 10 of the first revolution, blocks 2 and 12 of the second.
      {"dropped_blocks",
       [](FaultConfig& f) { f.scan_drop_share = 0.1; },
       {1700, 1600},
       &DeviceStatistics::revolutions_dropped_incomplete},
      {"duplicated_block",
       [](FaultConfig& f) { f.duplicate_block = 5; },
       {1900, 1900},
       &DeviceStatistics::revolutions_dropped_duplicated},
      {"swapped_blocks",
       [](FaultConfig& f) { f.swap_block = 5; },
       {1800, 1800},
       &DeviceStatistics::revolutions_dropped_out_of_order},
  };
  for (const bool complete_only : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = c.name + (complete_only ? " (complete only)" : " (default)");
      StreamingRig rig(
          [&](DeviceConfig& config) { config.setCompleteRevolutionsOnly(complete_only); });
      // Half revolutions, so that a duplicated block still fits the
      // assembly buffer.
      rig.simulator->setRevolutionHook([](tavi_lidar_sim::Revolution& revolution) {
        revolution.raw_ranges.resize(1800);
        revolution.intensities.resize(1800);
      });
      rig.simulator->updateFaults(c.fault);
      rig.emit(2);
      const DeviceStatistics statistics = rig.device->getStatistics();
      const auto points = queuedPointCounts(*rig.device);
      if (!complete_only || c.dropped_cause == nullptr) {
        EXPECT_EQ(points, c.points_when_off) << name;
        EXPECT_EQ(statistics.revolutions_published, 2U) << name;
        EXPECT_EQ(statistics.revolutions_dropped_incomplete +
                      statistics.revolutions_dropped_duplicated +
                      statistics.revolutions_dropped_out_of_order,
                  0U)
            << name;
      } else {
        EXPECT_TRUE(points.empty()) << name;
        EXPECT_EQ(statistics.revolutions_published, 0U) << name;
        EXPECT_EQ(statistics.*c.dropped_cause, 2U) << name;
        EXPECT_EQ(statistics.revolutions_incomplete, 0U) << name;
      }
    }
  }
}

}  // namespace
