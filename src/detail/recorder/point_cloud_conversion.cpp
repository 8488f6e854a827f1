#include "detail/recorder/point_cloud_conversion.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "foxglove/PointCloud.pb.h"

namespace tavi_lidar::detail {

namespace {

bool isFinite(double value) {
  // Also false for NaN, whose comparisons all fail.
  return std::abs(value) <= std::numeric_limits<double>::max();
}

void addWithDependencies(const google::protobuf::FileDescriptor* file,
                         std::set<const google::protobuf::FileDescriptor*>& added,
                         google::protobuf::FileDescriptorSet& set) {
  if (!added.insert(file).second) {
    return;
  }
  for (int i = 0; i < file->dependency_count(); ++i) {
    addWithDependencies(file->dependency(i), added, set);
  }
  file->CopyTo(set.add_file());
}

}  // namespace

double deg2rad(double degrees) {
  return degrees * 3.141592653589793 / 180.0;
}

std::vector<PointXYZI> scanToPoints(const LidarScan& scan) {
  std::vector<PointXYZI> points;
  points.reserve(scan.ranges.size());
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    const uint16_t range = scan.ranges[i];
    if (range == 0) {
      continue;
    }
    const double theta = deg2rad(static_cast<double>(i) * scan.angle_resolution + scan.start_angle);
    const double x = std::cos(theta) * range / 1000.0;
    const double y = std::sin(theta) * range / 1000.0;
    if (!isFinite(x) || !isFinite(y)) {
      continue;
    }
    PointXYZI point;
    point.x = static_cast<float>(x);
    point.y = static_cast<float>(y);
    point.intensity = i < scan.intensities.size() ? static_cast<float>(scan.intensities[i]) : 0.0F;
    points.push_back(point);
  }
  return points;
}

std::string serializePointCloud(const std::vector<PointXYZI>& points, int64_t time_ns) {
  static_assert(std::endian::native == std::endian::little,
                "point data is stored as little-endian floats");
  foxglove::PointCloud cloud;
  cloud.mutable_timestamp()->set_seconds(time_ns / 1000000000);
  cloud.mutable_timestamp()->set_nanos(static_cast<int32_t>(time_ns % 1000000000));
  cloud.set_frame_id(kPointCloudFrameId);
  auto* pose = cloud.mutable_pose();
  pose->mutable_position()->set_x(0.0);
  pose->mutable_position()->set_y(0.0);
  pose->mutable_position()->set_z(0.0);
  pose->mutable_orientation()->set_x(0.0);
  pose->mutable_orientation()->set_y(0.0);
  pose->mutable_orientation()->set_z(0.0);
  pose->mutable_orientation()->set_w(1.0);
  cloud.set_point_stride(sizeof(PointXYZI));
  const struct {
    const char* name;
    uint32_t offset;
  } fields[] = {{"x", offsetof(PointXYZI, x)},
                {"y", offsetof(PointXYZI, y)},
                {"z", offsetof(PointXYZI, z)},
                {"intensity", offsetof(PointXYZI, intensity)}};
  for (const auto& f : fields) {
    auto* field = cloud.add_fields();
    field->set_name(f.name);
    field->set_offset(f.offset);
    field->set_type(foxglove::PackedElementField::FLOAT32);
  }
  std::string* data = cloud.mutable_data();
  data->resize(points.size() * sizeof(PointXYZI));
  if (!points.empty()) {
    std::memcpy(data->data(), points.data(), data->size());
  }
  return cloud.SerializeAsString();
}

std::string pointCloudFileDescriptorSet() {
  google::protobuf::FileDescriptorSet set;
  std::set<const google::protobuf::FileDescriptor*> added;
  addWithDependencies(foxglove::PointCloud::descriptor()->file(), added, set);
  return set.SerializeAsString();
}

}  // namespace tavi_lidar::detail
