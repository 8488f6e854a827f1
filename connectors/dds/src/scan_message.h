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
  double scan_time = 0.0;      // seconds, 0 when not known
  int64_t scan_period_ns = 0;  // the same in nanoseconds: the rays' times
  int64_t stamp_ns = 0;        // header.stamp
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

// One point of the cloud's data, as its bytes lie in the message: x, y, z,
// intensity as little-endian FLOAT32, then t as UINT32, nanoseconds from
// header.stamp to the point's ray.
struct TimedPoint {
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  float intensity = 0.0F;
  uint32_t t = 0;
};
static_assert(sizeof(TimedPoint) == 20, "a cloud point is 20 bytes");

// The offset from the stamp of ray `ray` (< `rays`) of `rays` in a revolution of
// `period_ns`: ray * period / rays, so the last ray is less than a period
// after the first. 0 when the period is not known; UINT32_MAX past 4.29 s.
uint32_t rayOffsetNs(uint32_t ray, uint32_t rays, int64_t period_ns);

class PointCloudBuilder {
 public:
  PointCloudBuilder();
  // Width 0 when the scan has no return.
  const sensor_msgs_msg_dds__PointCloud2_& build(const LidarScan& scan, const std::string& frame_id,
                                                 const ScanTiming& timing);

 private:
  sensor_msgs_msg_dds__PointCloud2_ message_{};
  std::string frame_id_;
  sensor_msgs_msg_dds__PointField_ fields_[5]{};
  std::vector<LidarPoint> points_;
  std::vector<uint32_t> rays_;     // the ray of each point
  std::vector<TimedPoint> timed_;  // the data, as the message's bytes
};

}  // namespace tavi_lidar::dds_detail
