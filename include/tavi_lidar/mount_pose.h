#pragma once

// Where each lidar of a manager configuration file sits on the robot, for
// connectors that publish a frame tree (static transforms).

#include <tavi_lidar/export.h>

#include <optional>
#include <string>
#include <vector>

namespace tavi_lidar {

// Pose of a lidar's frame in the robot's base frame: translation in metres,
// rotation as roll (about x), pitch (about y), yaw (about z) in radians,
// applied in that order about the fixed axes (x forward, y left, z up).
struct MountPose {
  double x = 0.0;      // metres
  double y = 0.0;      // metres
  double z = 0.0;      // metres
  double roll = 0.0;   // radians
  double pitch = 0.0;  // radians
  double yaw = 0.0;    // radians
};

// A device entry's name and its mounting pose.
struct DeviceMount {
  std::string name;  // the device entry's "name"
  MountPose pose;    // where the lidar is mounted
};

// The optional mounting poses of a DeviceManager configuration file, one per
// device entry that has a "mount" table, in ascending order of the entry keys:
//
//   [device.front.mount]    # every key optional, 0 when absent
//   x = 0.25                # metres
//   y = 0.0
//   z = 0.1
//   roll = 0.0              # radians
//   pitch = 0.0
//   yaw = 3.14159
//
// The DeviceManager accepts these tables and leaves them to the connectors. Throws
// std::runtime_error saying where (file, key, line and column) for a file that cannot be read or
// parsed (within the bounds of every configuration file), for a "mount" that
// is not a table, a key other than the six, a value that is not a finite
// number, and for an entry with a mount but without a text "name".
TAVI_LIDAR_EXPORT std::vector<DeviceMount> readMountPoses(const std::string& configFile);

// A device entry with what places it on the robot.
struct DeviceFrame {
  std::string name;                // the entry's "name"
  std::string frame_id;            // the entry's "frame_id", else the name
  std::optional<MountPose> mount;  // the entry's "mount" table, if any
};

// Every device entry of a DeviceManager (or device) configuration file that
// has a "name", in ascending order of the entry keys, with its frame id and
// mount. "frame_id", when present, must be a non-empty text. Throws as
// readMountPoses does, and for a "frame_id" that is not a non-empty text.
TAVI_LIDAR_EXPORT std::vector<DeviceFrame> readDeviceFrames(const std::string& configFile);

}  // namespace tavi_lidar
