#pragma once

// Mounting transforms as one foxglove.FrameTransforms message (protobuf), as
// the live Foxglove server sends them on "/tf" and recordings hold them.

#include <tavi_lidar/export.h>
#include <tavi_lidar/robot_frames.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavi_lidar {

// The schema name of the transforms.
inline constexpr const char* kFrameTransformsSchemaName = "foxglove.FrameTransforms";

// The serialised foxglove.FrameTransforms holding one foxglove.FrameTransform
// per transform, in order, each stamped `time_ns` (nanoseconds since the
// epoch): parent and child frame ids, translation in metres, rotation as the
// quaternion of the pose (mountRotation). Never throws but std::bad_alloc.
TAVI_LIDAR_EXPORT std::string serializeFrameTransforms(
    const std::vector<FrameTransform>& transforms, int64_t time_ns);

// The schema data: a serialised FileDescriptorSet of the file that defines
// foxglove.FrameTransforms and every file it imports, dependencies first.
TAVI_LIDAR_EXPORT const std::string& frameTransformsSchemaData();

}  // namespace tavi_lidar
