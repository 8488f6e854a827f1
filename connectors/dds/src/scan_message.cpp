/*
 * Converts a scan into LaserScan and PointCloud2 messages whose arrays and texts live in the
 * builder that made them. The builders reuse their vectors from scan to scan and set the message's
 * pointers again on each build(). A returned message is therefore valid only until the next
 * build() or the end of its builder, and one builder must not be used by two threads at once. Both
 * messages derive their ray times from the same ScanTiming.
 */
#include "scan_message.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tavi_lidar::dds_detail {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr uint8_t kUint32 = 6;   // sensor_msgs/PointField UINT32
constexpr uint8_t kFloat32 = 7;  // sensor_msgs/PointField FLOAT32
// The cloud's data is the memory of the TimedPoint array itself, so the step has to be the full
// size of the struct, including any padding.
constexpr uint32_t kPointStep = sizeof(TimedPoint);
static_assert(std::endian::native == std::endian::little, "PointCloud2 data is little-endian");

double radians(double degrees) {
  return degrees * kPi / 180.0;
}

// Lends the vector's memory to a DDS sequence without copying. Call it after the last resize,
// which may move the data; _release = false keeps the library from freeing it.
template <typename T>
void pointAt(T& sequence, std::vector<typename std::remove_pointer_t<decltype(T::_buffer)>>& data) {
  sequence._maximum = static_cast<uint32_t>(data.size());
  sequence._length = static_cast<uint32_t>(data.size());
  sequence._buffer = data.data();
  sequence._release = false;
}

void fillHeader(std_msgs_msg_dds__Header_& header, std::string& storage, int64_t stamp_ns,
                const std::string& frame_id) {
  // Copied into the builder's own string, so that the pointer in the header does not depend on the
  // caller's text.
  storage = frame_id;
  header.stamp = stampOf(stamp_ns);
  // The DDS library only reads the text while writing.
  header.frame_id = storage.data();
}

}  // namespace

builtin_interfaces_msg_dds__Time_ stampOf(int64_t nanoseconds) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  int64_t seconds = nanoseconds / kNanosPerSecond;
  int64_t rest = nanoseconds % kNanosPerSecond;
  // Division rounds toward zero, but nanosec is unsigned. For -1 ns the parts are 0 and -1, which
  // become sec -1 and nanosec 999999999.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  builtin_interfaces_msg_dds__Time_ stamp{};
  stamp.sec = static_cast<int32_t>(seconds);
  stamp.nanosec = static_cast<uint32_t>(rest);
  return stamp;
}

// With a period of 10 ns and 4 rays, ray 3 gets 2 * 3 + 2 * 3 / 4 = 7 ns. An unknown period or an
// empty scan gives 0, and results beyond 32 bits, about 4.29 s, are held at the maximum.
uint32_t rayOffsetNs(uint32_t ray, uint32_t rays, int64_t period_ns) {
  if (period_ns <= 0 || rays == 0) {
    return 0;
  }
  // period * ray / rays without overflow: the whole part, then the rest
  // (rest * ray < 2^64).
  const auto period = static_cast<uint64_t>(period_ns);
  const uint64_t offset = period / rays * ray + period % rays * ray / rays;
  return static_cast<uint32_t>(std::min<uint64_t>(offset, std::numeric_limits<uint32_t>::max()));
}

const sensor_msgs_msg_dds__LaserScan_& LaserScanBuilder::build(const LidarScan& scan,
                                                               const std::string& frame_id,
                                                               const ScanTiming& timing) {
  const size_t count = scan.ranges.size();
  ranges_.resize(count);
  intensities_.resize(count);
  for (size_t i = 0; i < count; ++i) {
    // A raw 0 means no return and becomes infinity; 1500 mm becomes 1.5 m. Missing intensities
    // become 0, so both arrays have the same length.
    ranges_[i] = scan.ranges[i] == 0 ? std::numeric_limits<float>::infinity()
                                     : static_cast<float>(scan.ranges[i]) / 1000.0F;
    intensities_[i] = i < scan.intensities.size() ? static_cast<float>(scan.intensities[i]) : 0.0F;
  }
  fillHeader(message_.header, frame_id_, timing.stamp_ns, frame_id);
  const double increment = radians(scan.angle_resolution);
  message_.angle_min = static_cast<float>(radians(scan.start_angle));
  message_.angle_increment = static_cast<float>(increment);
  // The angle of the last ray, not the end of the sweep: 720 rays of 0.5 degrees from 0 end at
  // 359.5 degrees. An empty scan gives angle_min.
  message_.angle_max = static_cast<float>(
      radians(scan.start_angle) + (count == 0 ? 0.0 : static_cast<double>(count - 1) * increment));
  message_.scan_time = static_cast<float>(timing.scan_time);
  // A scan of 0.1 s with 1000 rays gives 0.0001 s per ray.
  message_.time_increment =
      count == 0 ? 0.0F : static_cast<float>(timing.scan_time / static_cast<double>(count));
  message_.range_min = timing.range_min;
  message_.range_max = timing.range_max;
  pointAt(message_.ranges, ranges_);
  pointAt(message_.intensities, intensities_);
  return message_;
}

// Sets the parts that are the same for every cloud. The message points to this object's fields_,
// so the builder has to stay where it was constructed.
PointCloudBuilder::PointCloudBuilder() {
  // Static, because the fields keep pointers to these names after the constructor returns.
  static char kNames[5][10] = {"x", "y", "z", "intensity", "t"};
  static constexpr uint32_t kOffsets[5] = {offsetof(TimedPoint, x), offsetof(TimedPoint, y),
                                           offsetof(TimedPoint, z), offsetof(TimedPoint, intensity),
                                           offsetof(TimedPoint, t)};
  for (uint32_t i = 0; i < 5; ++i) {
    fields_[i].name = kNames[i];
    fields_[i].offset = kOffsets[i];
    // The first four fields are floats; only t, the offset in nanoseconds, is an integer.
    fields_[i].datatype = i < 4 ? kFloat32 : kUint32;
    fields_[i].count = 1;
  }
  message_.fields._maximum = 5;
  message_.fields._length = 5;
  message_.fields._buffer = fields_;
  message_.fields._release = false;
  message_.height = 1;
  message_.is_bigendian = false;
  message_.point_step = kPointStep;
  message_.is_dense = true;
}

const sensor_msgs_msg_dds__PointCloud2_& PointCloudBuilder::build(const LidarScan& scan,
                                                                  const std::string& frame_id,
                                                                  const ScanTiming& timing) {
  scanToPoints(scan, points_, rays_);
  const size_t width = points_.size();
  // Ray i of n was measured i * period / n after the first: the same times
  // as the LaserScan's time_increment.
  const auto rays = static_cast<uint32_t>(
      std::min<size_t>(scan.ranges.size(), std::numeric_limits<uint32_t>::max()));
  timed_.resize(width);
  for (size_t k = 0; k < width; ++k) {
    const LidarPoint& point = points_[k];
    // The ray number comes from rays_ and not from k, so a point keeps the time of its own ray
    // even where the two differ.
    timed_[k] = {point.x, point.y, point.z, point.intensity,
                 rayOffsetNs(rays_[k], rays, timing.scan_period_ns)};
  }
  fillHeader(message_.header, frame_id_, timing.stamp_ns, frame_id);
  message_.width = static_cast<uint32_t>(width);
  // With a height of 1 the single row is the whole data, so row_step equals the data length.
  message_.row_step = static_cast<uint32_t>(width * kPointStep);
  message_.data._maximum = static_cast<uint32_t>(width * kPointStep);
  message_.data._length = static_cast<uint32_t>(width * kPointStep);
  message_.data._buffer = reinterpret_cast<uint8_t*>(timed_.data());
  message_.data._release = false;
  return message_;
}

}  // namespace tavi_lidar::dds_detail
