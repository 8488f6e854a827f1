/*
 * Reads the lidars of a TOML configuration file with their frame ids and optional mounting poses.
 * readDeviceFrames() walks the tables under "device" and checks each entry, readPose() turns a
 * mount table into a MountPose, and readMountPoses() narrows the result to the devices that have
 * one. Malformed values end the reading with a std::runtime_error that names the file and the key,
 * so a caller gets a full list or none.
 */
#include <tavi_lidar/mount_pose.h>
#include <tavi_lidar/robot_frames.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "config/toml_config_file.h"

namespace tavi_lidar {

namespace {

struct PoseKey {
  std::string_view key;
  double MountPose::*field;
};

// Ties each accepted key to the member it sets. A new key also has to be added to the text of the
// unknown-key error in readPose().
constexpr std::array<PoseKey, 6> kPoseKeys{{{"x", &MountPose::x},
                                            {"y", &MountPose::y},
                                            {"z", &MountPose::z},
                                            {"roll", &MountPose::roll},
                                            {"pitch", &MountPose::pitch},
                                            {"yaw", &MountPose::yaw}}};

// Callers depend on this never returning: readPose(), for one, goes on to use the found table
// entry and the parsed value without testing them again.
[[noreturn]] void fail(const std::string& file, const std::string& key,
                       const toml::source_region& where, const std::string& what) {
  std::string text = file + ": " + key + ": " + what;
  // Lines count from 1, so 0 means that the node has no known position and the text leaves it out.
  if (where.begin.line > 0) {
    text += " (at line " + std::to_string(where.begin.line) + ", column " +
            std::to_string(where.begin.column) + ")";
  }
  throw std::runtime_error(text);
}

// Keys that are absent keep the value MountPose starts with: { x = 0.2, yaw = 1.5 } sets two
// members and leaves the other four alone. The path is the dotted prefix used in errors.
MountPose readPose(const toml::table& mount, const std::string& file, const std::string& path) {
  MountPose pose;
  for (const auto& [key, node] : mount) {
    // A named copy: a lambda may not capture a structured binding (C++17 rule,
    // still enforced by some compilers).
    const std::string_view name = key.str();
    const auto known = std::find_if(kPoseKeys.begin(), kPoseKeys.end(),
                                    [&](const PoseKey& pose_key) { return pose_key.key == name; });
    const std::string key_path = path + "." + std::string(key.str());
    if (known == kPoseKeys.end()) {
      fail(file, key_path, node.source(), "unknown key (x, y, z, roll, pitch, yaw)");
    }
    const std::optional<double> value = node.value<double>();
    // Whole numbers such as x = 1 pass, since is_number() takes integers as well as floats. TOML
    // also has inf and nan as floats, and isfinite() turns those away.
    if (!node.is_number() || !value || !std::isfinite(*value)) {
      fail(file, key_path, node.source(), "expected a finite number");
    }
    pose.*(known->field) = *value;
  }
  return pose;
}

}  // namespace

std::vector<DeviceFrame> readDeviceFrames(const std::string& configFile) {
  toml::table root;
  try {
    root = config_detail::parseTomlFile(configFile);
  } catch (const toml::parse_error& error) {
    throw std::runtime_error(config_detail::describeTomlError(error, configFile));
  }
  std::vector<DeviceFrame> devices;
  const toml::table* entries = root["device"].as_table();
  if (entries == nullptr) {
    // A file without a "device" table is no error; it just has no devices.
    return devices;
  }
  std::vector<std::string> keys;
  for (const auto& [key, node] : *entries) {
    keys.emplace_back(key.str());
  }
  // Fixes the order of the result by key. The order is that of text, so "10" comes before "2".
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const toml::table* entry = entries->get(key)->as_table();
    if (entry == nullptr) {
      continue;
    }
    const toml::node* mount = entry->get("mount");
    const std::optional<std::string> name = (*entry)["name"].value<std::string>();
    // A mount needs a name to belong to, so an unnamed entry is an error when it has a mount and
    // is passed over when it has none.
    if (mount != nullptr) {
      const std::string path = "device." + key + ".mount";
      if (!mount->is_table()) {
        fail(configFile, path, mount->source(), "expected a table");
      }
      if (!name) {
        fail(configFile, "device." + key + ".name", entry->source(), "expected a text");
      }
    }
    if (!name) {
      continue;
    }
    DeviceFrame device;
    device.name = *name;
    std::string configured;
    if (const toml::node* frame_id = entry->get("frame_id")) {
      const std::optional<std::string> text = frame_id->value<std::string>();
      // An empty frame_id is refused here, because lidarFrameId() takes an empty text to mean that
      // none was configured and would quietly use the device name.
      if (!frame_id->is_string() || !text || text->empty()) {
        fail(configFile, "device." + key + ".frame_id", frame_id->source(),
             "expected a non-empty text");
      }
      configured = *text;
    }
    device.frame_id = lidarFrameId(device.name, configured);
    if (mount != nullptr) {
      device.mount = readPose(*mount->as_table(), configFile, "device." + key + ".mount");
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

std::vector<DeviceMount> readMountPoses(const std::string& configFile) {
  std::vector<DeviceMount> mounts;
  // All checks of readDeviceFrames() apply, so a bad frame_id on a device without a mount makes
  // this throw too.
  for (const DeviceFrame& device : readDeviceFrames(configFile)) {
    if (device.mount) {
      mounts.push_back({device.name, *device.mount});
    }
  }
  return mounts;
}

}  // namespace tavi_lidar
