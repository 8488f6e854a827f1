#pragma once

// Scans as foxglove.PointCloud messages: the points, the message bytes and the
// schema the messages are stored with.

#include <tavi_lidar/frame.h>
#include <tavi_lidar/scan_points.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavi_lidar::detail {

// One point of a recorded cloud, 16 bytes: metres and the raw intensity; the
// public point itself, so a recorded cloud is the scan's points unchanged.
using PointXYZI = LidarPoint;
static_assert(sizeof(PointXYZI) == 16, "a recorded point is 16 bytes");

double deg2rad(double degrees);

// The points of a scan (tavi_lidar/scan_points.h).
using tavi_lidar::scanToPoints;

// A serialised foxglove.PointCloud of the points at `time_ns` (nanoseconds
// since the epoch): frame "pointcloud", identity pose, stride 16, fields x, y,
// z, intensity as FLOAT32 at offsets 0, 4, 8, 12, points as little-endian
// floats.
std::string serializePointCloud(const std::vector<PointXYZI>& points, int64_t time_ns);
// The same in the frame `frame_id` (left out of the message when empty).
std::string serializePointCloud(const std::vector<PointXYZI>& points, int64_t time_ns,
                                std::string_view frame_id);

// The schema of those messages: a serialised FileDescriptorSet holding the
// file that defines foxglove.PointCloud and every file it imports,
// dependencies first.
std::string pointCloudFileDescriptorSet();

inline constexpr const char* kPointCloudSchemaName = "foxglove.PointCloud";
inline constexpr const char* kPointCloudEncoding = "protobuf";
inline constexpr const char* kPointCloudTopic = "pointcloud";
inline constexpr const char* kPointCloudFrameId = "pointcloud";

}  // namespace tavi_lidar::detail
