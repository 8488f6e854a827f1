/*
 * Holds the naming and geometry rules for placing lidars on a robot: frame ids, topic names, and
 * the transforms from a base frame to each mounted lidar.
 */
#include <tavi_lidar/robot_frames.h>

#include <cmath>

namespace tavi_lidar {

std::string lidarFrameId(const std::string& device_name, const std::string& configured_frame_id) {
  return configured_frame_id.empty() ? device_name : configured_frame_id;
}

std::string lidarPointsTopic(const std::string& device_name) {
  return "/" + device_name + "/points";
}

std::string lidarScanTopic(const std::string& device_name) {
  return "/" + device_name + "/scan";
}

// Builds a unit quaternion from half angles in radians, applying roll about x, then pitch about y,
// then yaw about z. A yaw of pi/2 alone gives w = z = 0.7071 and x = y = 0.
Rotation mountRotation(const MountPose& pose) {
  const double cr = std::cos(pose.roll / 2), sr = std::sin(pose.roll / 2);
  const double cp = std::cos(pose.pitch / 2), sp = std::sin(pose.pitch / 2);
  const double cy = std::cos(pose.yaw / 2), sy = std::sin(pose.yaw / 2);
  Rotation q;
  q.w = cr * cp * cy + sr * sp * sy;
  q.x = sr * cp * cy - cr * sp * sy;
  q.y = cr * sp * cy + sr * cp * sy;
  q.z = cr * cp * sy - sr * sp * cy;
  return q;
}

std::vector<FrameTransform> mountTransforms(const std::vector<DeviceFrame>& devices,
                                            const std::string& base_frame) {
  std::vector<FrameTransform> transforms;
  for (const DeviceFrame& device : devices) {
    // Devices without a mount get no transform, so the result can be shorter than the input.
    if (device.mount) {
      transforms.push_back({base_frame, device.frame_id, *device.mount});
    }
  }
  return transforms;
}

}  // namespace tavi_lidar
