// ROS 2 messages in CDR into their decoders: sensor_msgs/msg/LaserScan and
// sensor_msgs/msg/PointCloud2 decode into points or are refused with a
// reason; never a read outside the message, never an allocation a size
// field asked for beyond what the message holds.
//
// Input: [selector][message]: selector bit 0 clear, a LaserScan; set, a
// PointCloud2. The message is copied into a buffer of exactly its size, so
// a read past its end is seen.

#include <cstdint>
#include <string>
#include <vector>

#include "detail/recording/ros2_message_decoding.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool point_cloud2 = (data[0] & 1) != 0;
  const std::vector<char> message(data + 1, data + size);
  const std::string_view view(message.data(), message.size());
  constexpr size_t kMaxPoints = size_t{1} << 20;
  std::vector<float> points;
  size_t asked = 0;
  const auto room = [&](size_t n) {
    if (n == 0 || n > kMaxPoints || asked != 0) {
      __builtin_trap();  // asked twice, for nothing, or beyond the limit
    }
    asked = n;
    points.assign(n * 4, 0.0F);
    return points.data();
  };
  std::string error;
  std::string frame_id;
  const auto result =
      point_cloud2
          ? tavi_lidar::detail::decodePointCloud2Into(view, room, kMaxPoints, &error, &frame_id)
          : tavi_lidar::detail::decodeLaserScanInto(view, room, kMaxPoints, &error, &frame_id);
  if (result != tavi_lidar::detail::CloudDecoding::kOk && error.empty()) {
    __builtin_trap();  // a refusal without its reason
  }
  if (!point_cloud2) {
    tavi_lidar::detail::LaserScanMessage scan;
    if (tavi_lidar::detail::decodeLaserScan(view, scan) &&
        scan.ranges.size() > message.size() / 4) {
      __builtin_trap();  // more ranges than the message can hold
    }
  }
  return 0;
}
