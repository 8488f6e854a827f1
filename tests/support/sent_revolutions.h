#pragma once

// The revolutions a simulator sent, kept by frame id, and the points a
// host's conversion must make of one, computed here from the raw wire
// ranges (not by the library's conversion).

#include <tavi_lidar_sim/lidar_simulator.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tavi_test {

// Filled by the simulator's revolution observer (its thread), read by the
// test. Must outlive the simulator it observes.
class SentRevolutions {
 public:
  void add(const tavi_lidar_sim::Revolution& revolution) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_[revolution.frame_id] = revolution;
  }
  std::optional<tavi_lidar_sim::Revolution> find(uint16_t frame_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sent_.find(frame_id);
    return it == sent_.end() ? std::nullopt : std::optional(it->second);
  }
  // Keeps every revolution `simulator` sends from now on.
  void observe(tavi_lidar_sim::LidarSimulator& simulator) {
    simulator.setRevolutionObserver(
        [this](const tavi_lidar_sim::Revolution& revolution) { add(revolution); });
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint16_t, tavi_lidar_sim::Revolution> sent_;
};

// The points of a revolution as x, y, z, intensity, in scan order, returns
// only: range = raw * 2 mm at i * resolution degrees, z = 0, the intensity
// sent (0 where none was).
inline std::vector<float> expectedPoints(const tavi_lidar_sim::Revolution& sent) {
  const double resolution = sent.angle_resolution * 0.001;
  std::vector<float> expected;
  for (size_t i = 0; i < sent.raw_ranges.size(); ++i) {
    const auto range = static_cast<uint16_t>(sent.raw_ranges[i] * 2);
    if (range == 0) {
      continue;
    }
    const double theta = (static_cast<double>(i) * resolution) * M_PI / 180.0;
    expected.push_back(static_cast<float>(std::cos(theta) * range / 1000.0));
    expected.push_back(static_cast<float>(std::sin(theta) * range / 1000.0));
    expected.push_back(0.0F);
    expected.push_back(static_cast<float>(i < sent.intensities.size() ? sent.intensities[i] : 0));
  }
  return expected;
}

}  // namespace tavi_test
