#include "detail/recorder/point_cloud_conversion.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "detail/recorder/protobuf_wire.h"

namespace tavi_lidar::detail {

// The schema's FileDescriptorSet, embedded at build time from protoc's
// output (see src/CMakeLists.txt).
std::string_view pointCloudDescriptorSetBytes();

namespace {

// Also false for NaN, whose comparisons all fail.
bool isFinite(double value) {
  return std::abs(value) <= std::numeric_limits<double>::max();
}

// Field numbers of foxglove.PointCloud and the messages it holds.
namespace field {
constexpr uint32_t kTimestampSeconds = 1;
constexpr uint32_t kTimestampNanos = 2;
constexpr uint32_t kCloudTimestamp = 1;
constexpr uint32_t kCloudFrameId = 2;
constexpr uint32_t kCloudPose = 3;
constexpr uint32_t kCloudPointStride = 4;
constexpr uint32_t kCloudFields = 5;
constexpr uint32_t kCloudData = 6;
constexpr uint32_t kPosePosition = 1;
constexpr uint32_t kPoseOrientation = 2;
constexpr uint32_t kQuaternionW = 4;
constexpr uint32_t kElementName = 1;
constexpr uint32_t kElementOffset = 2;
constexpr uint32_t kElementType = 3;
}  // namespace field

constexpr uint64_t kFloat32 = 7;  // foxglove.PackedElementField.NumericType.FLOAT32

// Everything of a cloud between its timestamp and its data is the same for
// every scan of one frame: frame id, identity pose, stride and the four
// fields. Fields come in field-number order and proto3 defaults (zeros, empty
// strings) are left out, as libprotobuf serialises them.
std::string encodeMiddle(std::string_view frame_id) {
  std::string out;
  if (!frame_id.empty()) {
    wire::putString(out, field::kCloudFrameId, frame_id);
  }
  std::string orientation;  // x, y, z are 0 and left out
  wire::putDouble(orientation, field::kQuaternionW, 1.0);
  std::string pose;
  wire::putBytes(pose, field::kPosePosition, {});  // (0, 0, 0): present, empty
  wire::putBytes(pose, field::kPoseOrientation, orientation);
  wire::putBytes(out, field::kCloudPose, pose);
  wire::putFixed32(out, field::kCloudPointStride, sizeof(PointXYZI));
  const struct {
    const char* name;
    uint32_t offset;
  } elements[] = {{"x", offsetof(PointXYZI, x)},
                  {"y", offsetof(PointXYZI, y)},
                  {"z", offsetof(PointXYZI, z)},
                  {"intensity", offsetof(PointXYZI, intensity)}};
  for (const auto& e : elements) {
    std::string element;
    wire::putString(element, field::kElementName, e.name);
    if (e.offset != 0) {
      wire::putFixed32(element, field::kElementOffset, e.offset);
    }
    wire::putVarintField(element, field::kElementType, kFloat32);
    wire::putBytes(out, field::kCloudFields, element);
  }
  return out;
}

// The recorder's own frame, encoded once.
const std::string& defaultMiddle() {
  static const std::string middle = encodeMiddle(kPointCloudFrameId);
  return middle;
}

}  // namespace

double deg2rad(double degrees) {
  return degrees * 3.141592653589793 / 180.0;
}

std::string serializePointCloud(const std::vector<PointXYZI>& points, int64_t time_ns) {
  return serializePointCloud(points, time_ns, kPointCloudFrameId);
}

std::string serializePointCloud(const std::vector<PointXYZI>& points, int64_t time_ns,
                                std::string_view frame_id) {
  static_assert(std::endian::native == std::endian::little,
                "point data is stored as little-endian floats");
  // google.protobuf.Timestamp: seconds and nanos truncated toward zero (a
  // time before the epoch has both negative), each left out when zero; the
  // message itself is always present.
  const int64_t seconds = time_ns / 1000000000;
  const auto nanos = static_cast<int32_t>(time_ns % 1000000000);
  std::array<uint8_t, 2 * (1 + wire::kMaxVarintSize)> timestamp{};
  size_t timestamp_size = 0;
  if (seconds != 0) {
    timestamp_size += wire::writeVarintField(timestamp.data(), field::kTimestampSeconds,
                                             static_cast<uint64_t>(seconds));
  }
  if (nanos != 0) {
    // An int32 goes on the wire sign-extended to 64 bits.
    timestamp_size +=
        wire::writeVarintField(timestamp.data() + timestamp_size, field::kTimestampNanos,
                               static_cast<uint64_t>(static_cast<int64_t>(nanos)));
  }
  std::string other_middle;
  if (frame_id != kPointCloudFrameId) {
    other_middle = encodeMiddle(frame_id);
  }
  const std::string& middle = frame_id == kPointCloudFrameId ? defaultMiddle() : other_middle;
  const size_t data_size = points.size() * sizeof(PointXYZI);

  const size_t size =
      wire::lengthDelimitedSize(timestamp_size, field::kCloudTimestamp) + middle.size() +
      (data_size == 0 ? 0 : wire::lengthDelimitedSize(data_size, field::kCloudData));
  std::string message(size, '\0');
  auto* out = reinterpret_cast<uint8_t*>(message.data());
  out += wire::writeLengthPrefix(out, field::kCloudTimestamp, timestamp_size);
  std::memcpy(out, timestamp.data(), timestamp_size);
  out += timestamp_size;
  std::memcpy(out, middle.data(), middle.size());
  out += middle.size();
  if (data_size != 0) {
    out += wire::writeLengthPrefix(out, field::kCloudData, data_size);
    std::memcpy(out, points.data(), data_size);
  }
  return message;
}

std::string pointCloudFileDescriptorSet() {
  return std::string(pointCloudDescriptorSetBytes());
}

}  // namespace tavi_lidar::detail

namespace tavi_lidar {

namespace {

// The one loop behind every form: `rays` null when the caller needs no ray.
void convertScan(const LidarScan& scan, std::vector<LidarPoint>& points,
                 std::vector<uint32_t>* rays) {
  points.clear();
  points.reserve(scan.ranges.size());
  if (rays != nullptr) {
    rays->clear();
    rays->reserve(scan.ranges.size());
  }
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    const uint16_t range = scan.ranges[i];
    if (range == 0) {
      continue;
    }
    const double theta =
        detail::deg2rad(static_cast<double>(i) * scan.angle_resolution + scan.start_angle);
    const double x = std::cos(theta) * range / 1000.0;
    const double y = std::sin(theta) * range / 1000.0;
    if (!detail::isFinite(x) || !detail::isFinite(y)) {
      continue;
    }
    LidarPoint point;
    point.x = static_cast<float>(x);
    point.y = static_cast<float>(y);
    point.intensity = i < scan.intensities.size() ? static_cast<float>(scan.intensities[i]) : 0.0F;
    points.push_back(point);
    if (rays != nullptr) {
      rays->push_back(static_cast<uint32_t>(i));
    }
  }
}

}  // namespace

void scanToPoints(const LidarScan& scan, std::vector<LidarPoint>& points) {
  convertScan(scan, points, nullptr);
}

void scanToPoints(const LidarScan& scan, std::vector<LidarPoint>& points,
                  std::vector<uint32_t>& rays) {
  convertScan(scan, points, &rays);
}

std::vector<LidarPoint> scanToPoints(const LidarScan& scan) {
  std::vector<LidarPoint> points;
  scanToPoints(scan, points);
  return points;
}

}  // namespace tavi_lidar
