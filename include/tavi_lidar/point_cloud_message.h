#pragma once

// A revolution as the foxglove.PointCloud message that recordings hold, for
// hosts and tools that carry scans elsewhere (a live server, a bus) and want
// the very bytes a Recorder writes.

#include <tavi_lidar/export.h>
#include <tavi_lidar/frame.h>

#include <cstdint>
#include <string>

namespace tavi_lidar {

// The schema name of recorded point clouds.
inline constexpr const char* kPointCloudSchemaName = "foxglove.PointCloud";
// The schema encoding of recorded point clouds.
inline constexpr const char* kPointCloudSchemaEncoding = "protobuf";
// The message encoding of recorded point clouds.
inline constexpr const char* kPointCloudMessageEncoding = "protobuf";

// Number of points the message of `scan` holds: every non-zero range whose
// position is finite, in the scan's order.
TAVI_LIDAR_EXPORT size_t pointCloudPointCount(const LidarScan& scan);

// The serialised foxglove.PointCloud of `scan` stamped `time_ns` (nanoseconds
// since the epoch): the bytes a Recorder writes for that revolution at that
// time. Point i lies at start_angle + i * angle_resolution degrees and range /
// 1000 metres; x, y, z, intensity as little-endian 32-bit floats, stride 16.
// Thread-safe; never throws but std::bad_alloc.
TAVI_LIDAR_EXPORT std::string serializePointCloudMessage(const LidarScan& scan, int64_t time_ns);
// The same message in the frame `frame_id` (tavi_lidar/robot_frames.h), with
// the identity pose in that frame.
TAVI_LIDAR_EXPORT std::string serializePointCloudMessage(const LidarScan& scan, int64_t time_ns,
                                                         const std::string& frame_id);

// The schema data of those messages: a serialised FileDescriptorSet of the
// file that defines foxglove.PointCloud and every file it imports,
// dependencies first. The same bytes on every call.
TAVI_LIDAR_EXPORT const std::string& pointCloudSchemaData();

}  // namespace tavi_lidar
