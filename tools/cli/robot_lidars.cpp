/*
 * Opens the lidars a device-manager file describes and pairs each with a frame id and a mount
 * transform. openRobot builds the manager, takes its device list, then passes the half-filled
 * struct to placeLidars, which reads the same file again for the mounts. Failures to build the
 * manager or to read the mounts leave as CliError.
 */
#include "robot_lidars.h"

#include <tavi_lidar/mount_pose.h>

#include <exception>

#include "cli_error.h"
#include "cli_logging.h"

namespace tavi_cli {

void placeLidars(const std::string& config_path, const std::string& base_frame,
                 RobotLidars& lidars) {
  std::vector<tavi_lidar::DeviceFrame> frames;
  if (!config_path.empty()) {
    try {
      frames = tavi_lidar::readDeviceFrames(config_path);
    } catch (const std::exception& e) {
      throw CliError(std::string("cannot read the mounts: ") + e.what());
    }
  }
  std::vector<tavi_lidar::DeviceFrame> placed;
  lidars.frame_ids.clear();
  for (const auto& device : lidars.devices) {
    tavi_lidar::DeviceFrame frame{
        device->getName(), tavi_lidar::lidarFrameId(device->getName()), {}};
    // A configured entry matched by device name replaces the default whole; of several entries
    // with one name the last wins. Entries that match no device have no effect.
    for (const auto& configured : frames) {
      if (configured.name == frame.name) {
        frame = configured;
      }
    }
    lidars.frame_ids.push_back(frame.frame_id);
    placed.push_back(std::move(frame));
  }
  lidars.transforms = tavi_lidar::mountTransforms(placed, base_frame);
}

RobotLidars openRobot(const std::string& manager_path, const std::string& base_frame) {
  RobotLidars lidars;
  try {
    setUpManagerLogging();  // the tool's logging wins over the file's [logging]
    lidars.manager = std::make_unique<tavi_lidar::DeviceManager>(manager_path);
  } catch (const std::exception& e) {
    throw CliError("cannot set up the lidars of " + manager_path + ": " + e.what());
  }
  lidars.devices = lidars.manager->getDevices();
  if (lidars.devices.empty()) {
    throw CliError(manager_path + " gives no lidar (see the error above, if any)");
  }
  placeLidars(manager_path, base_frame, lidars);
  return lidars;
}

}  // namespace tavi_cli
