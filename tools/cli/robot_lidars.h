#pragma once

// The lidars of a robot for the commands that serve or record several: the
// devices of a device-manager file with each one's frame id and the
// transforms of their mounts (tavi_lidar/robot_frames.h).

#include <tavi_lidar/device.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/robot_frames.h>

#include <memory>
#include <string>
#include <vector>

namespace tavi_cli {

struct RobotLidars {
  std::unique_ptr<tavi_lidar::DeviceManager> manager;  // owns the devices
  std::vector<std::shared_ptr<tavi_lidar::Device>> devices;
  std::vector<std::string> frame_ids;                  // one per device
  std::vector<tavi_lidar::FrameTransform> transforms;  // base frame -> each mounted lidar
};

// Builds every device of `manager_path`. Throws CliError (naming the file)
// when the file cannot be read, its mounts are malformed or it gives no
// device.
RobotLidars openRobot(const std::string& manager_path, const std::string& base_frame);

// The frame ids and transforms of `devices` as the configuration file
// `config_path` gives them (empty path: each device's name, no transform).
void placeLidars(const std::string& config_path, const std::string& base_frame,
                 RobotLidars& lidars);

}  // namespace tavi_cli
