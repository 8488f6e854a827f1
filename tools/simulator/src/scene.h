#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavi_lidar_sim::detail {

// A synthetic room seen from the lidar: four walls with an open doorway (no
// return), a fixed column and a round object that moves along a loop, so
// consecutive revolutions differ. Ranges carry a few millimetres of
// deterministic noise; intensities depend on the surface and the angle of
// incidence. The same (time, sequence) always renders the same revolution.
class Scene {
 public:
  static constexpr size_t kPoints = 3600;     // 0.1 degree apart, from 0 degrees
  static constexpr double kMaxRangeM = 30.0;  // farther surfaces give no return

  Scene();

  // Fills kPoints raw ranges (millimetres / 2, 0 = no return) and intensities
  // for the revolution that starts `time_s` seconds into the run.
  void render(double time_s, uint64_t sequence, std::vector<uint16_t>& raw_ranges,
              std::vector<uint16_t>& intensities) const;

 private:
  std::vector<double> cos_;
  std::vector<double> sin_;
  std::vector<double> static_range_m_;  // 0: no return
  std::vector<double> static_intensity_;
};

}  // namespace tavi_lidar_sim::detail
