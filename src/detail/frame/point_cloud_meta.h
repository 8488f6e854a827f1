#pragma once

namespace tavi_lidar::detail {

// Scales of a point-cloud frame.
struct PointCloudMeta {
  double distance_scale = 0.0;
  double angle_scale = 0.0;
};

}  // namespace tavi_lidar::detail
