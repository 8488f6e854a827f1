#pragma once

// How every connector names a lidar of a robot and places it: one rule for
// the live Foxglove server, the DDS publisher, the viewer and recordings, so
// that a layout made on the live robot opens its recordings too.
//
//   frame id      the device's name, unless its configuration entry gives
//                 "frame_id"
//   topics        "/<name>/points" (point clouds), "/<name>/scan" (scans)
//   base frame    "base_link", unless the host chooses another
//   transforms    "/tf": each mounted lidar's frame posed in the base frame

#include <tavi_lidar/export.h>
#include <tavi_lidar/mount_pose.h>

#include <string>
#include <vector>

namespace tavi_lidar {

// The robot's frame that mounts are given in, unless configured otherwise.
inline constexpr const char* kDefaultBaseFrame = "base_link";
// The topic of the mounting transforms.
inline constexpr const char* kTransformsTopic = "/tf";

// The frame id of the device named `device_name`: `configured_frame_id`
// when it is not empty, else the name itself.
TAVI_LIDAR_EXPORT std::string lidarFrameId(const std::string& device_name,
                                           const std::string& configured_frame_id = {});
// "/<device_name>/points".
TAVI_LIDAR_EXPORT std::string lidarPointsTopic(const std::string& device_name);
// "/<device_name>/scan".
TAVI_LIDAR_EXPORT std::string lidarScanTopic(const std::string& device_name);

// One transform of the frame tree: `child_frame` posed in `parent_frame`.
struct FrameTransform {
  std::string parent_frame;  // the frame the pose is given in
  std::string child_frame;   // the frame the pose places
  MountPose pose;            // the child frame in the parent frame
};

// A rotation as a unit quaternion.
struct Rotation {
  double x = 0.0;  // the vector part
  double y = 0.0;  // the vector part
  double z = 0.0;  // the vector part
  double w = 1.0;  // the scalar part (1 with x, y, z 0: no rotation)
};
// The quaternion of a pose's roll, pitch and yaw (about the fixed x, y and z
// axes, in that order).
TAVI_LIDAR_EXPORT Rotation mountRotation(const MountPose& pose);

// The transforms of the mounted devices: `base_frame` -> each frame id, in
// the order given; devices without a mount have none.
TAVI_LIDAR_EXPORT std::vector<FrameTransform> mountTransforms(
    const std::vector<DeviceFrame>& devices, const std::string& base_frame = kDefaultBaseFrame);

}  // namespace tavi_lidar
