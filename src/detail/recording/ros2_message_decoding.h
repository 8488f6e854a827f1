#pragma once

// ROS 2 sensor messages in CDR (sensor_msgs/msg/LaserScan and
// sensor_msgs/msg/PointCloud2, as ROS 2's recorder stores them in MCAP) back
// into points, for reading recordings made by other drivers. Decoded by
// hand (cdr_reader.h): no ROS 2 library is needed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "detail/recording/point_cloud_decoding.h"

namespace tavi_lidar::detail {

inline constexpr const char* kLaserScanSchemaName = "sensor_msgs/msg/LaserScan";
inline constexpr const char* kPointCloud2SchemaName = "sensor_msgs/msg/PointCloud2";
inline constexpr const char* kRos2SchemaEncoding = "ros2msg";
inline constexpr const char* kCdrMessageEncoding = "cdr";

enum class Ros2CloudKind { kNone, kLaserScan, kPointCloud2 };

// Which of the two a channel carries (kNone: neither, or not in CDR).
Ros2CloudKind ros2CloudKind(std::string_view schema_name, std::string_view schema_encoding,
                            std::string_view message_encoding);

// A decoded sensor_msgs/msg/LaserScan.
struct LaserScanMessage {
  int32_t stamp_sec = 0;
  uint32_t stamp_nanosec = 0;
  std::string frame_id;
  float angle_min = 0.0F;          // radians
  float angle_max = 0.0F;          // radians
  float angle_increment = 0.0F;    // radians between ranges
  float time_increment = 0.0F;     // seconds between ranges
  float scan_time = 0.0F;          // seconds between scans
  float range_min = 0.0F;          // metres
  float range_max = 0.0F;          // metres
  std::vector<float> ranges;       // metres
  std::vector<float> intensities;  // empty, or one per range
};

// False, with the reason in `error` when given, for a message that is not
// a LaserScan in CDR, or whose intensities are neither empty nor one per
// range.
bool decodeLaserScan(std::string_view message, LaserScanMessage& scan,
                     std::string* error = nullptr);

// A LaserScan's points: range i at angle_min + i * angle_increment in the
// scan's plane (z 0), with intensity i (0 without intensities). Ranges
// that are not finite or lie outside [range_min, range_max] are no
// returns and give no point. `room`, `max_points` and the results as for
// decodePointCloudInto; `frame_id` (when given) gets the header's frame.
CloudDecoding decodeLaserScanInto(std::string_view message,
                                  const std::function<float*(size_t)>& room, size_t max_points,
                                  std::string* error = nullptr, std::string* frame_id = nullptr);

// A PointCloud2's points, height x width of them in row order: fields
// "x" and "y" required, "z" and "intensity" optional (0 when absent), each
// of any PointField datatype (converted to float), in the message's byte
// order (is_bigendian); every field within point_step, each row within
// row_step and every row within the data. Points are kept as they are
// (NaN ones of an organised cloud too).
CloudDecoding decodePointCloud2Into(std::string_view message,
                                    const std::function<float*(size_t)>& room, size_t max_points,
                                    std::string* error = nullptr, std::string* frame_id = nullptr);

}  // namespace tavi_lidar::detail
