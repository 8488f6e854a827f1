#pragma once

#include <cstddef>
#include <cstdint>

namespace tavi_lidar::detail {

// Metadata of one revolution, handed to a scan frame by scan assembly.
struct LaserScanMeta {
  size_t scan_size = 0;           // number of points
  double start_angle = 0.0;       // degrees
  double end_angle = 0.0;         // degrees
  double angle_resolution = 0.0;  // degrees between consecutive points
  double contaminated_angle = 0.0;
  uint8_t contaminated_level = 0;
};

}  // namespace tavi_lidar::detail
