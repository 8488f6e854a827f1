#pragma once

// A revolution as the ROS messages the publisher writes. The messages point
// into buffers owned by these builders (reused from revolution to
// revolution), so they are valid until the next build.

#include <tavi_lidar/frame.h>
#include <tavi_lidar/scan_points.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ros_messages.h"

namespace tavi_lidar::dds_detail {

struct ScanTiming {
  double scan_time = 0.0;  // seconds, 0 when not known
  int64_t stamp_ns = 0;    // header.stamp
  float range_min = 0.0F;
  float range_max = 0.0F;
};

// The stamp of a nanosecond count: whole seconds (floor) and the rest.
builtin_interfaces_msg_dds__Time_ stampOf(int64_t nanoseconds);

class LaserScanBuilder {
 public:
  const sensor_msgs_msg_dds__LaserScan_& build(const LidarScan& scan, const std::string& frame_id,
                                               const ScanTiming& timing);

 private:
  sensor_msgs_msg_dds__LaserScan_ message_{};
  std::string frame_id_;
  std::vector<float> ranges_;
  std::vector<float> intensities_;
};

class PointCloudBuilder {
 public:
  PointCloudBuilder();
  // Width 0 when the scan has no return.
  const sensor_msgs_msg_dds__PointCloud2_& build(const LidarScan& scan, const std::string& frame_id,
                                                 int64_t stamp_ns);

 private:
  sensor_msgs_msg_dds__PointCloud2_ message_{};
  std::string frame_id_;
  sensor_msgs_msg_dds__PointField_ fields_[4]{};
  std::vector<LidarPoint> points_;  // the data, as the message's bytes
};

}  // namespace tavi_lidar::dds_detail
