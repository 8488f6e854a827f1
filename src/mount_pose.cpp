/*
 * Reads the mount tables of a TOML configuration file into a list of device names with their
 * poses. readMountPoses parses the file, walks the entries of the device table in sorted key order
 * and gives each mount table to readPose, which checks it against kPoseKeys. Entries without a
 * mount are skipped, but one malformed mount ends the whole read with a std::runtime_error.
 */
#include <tavi_lidar/mount_pose.h>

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

// Ties each accepted key to the member it fills, so lookup and assignment share one list. The
// unknown-key message in readPose repeats these names and has to be kept in step.
constexpr std::array<PoseKey, 6> kPoseKeys{{{"x", &MountPose::x},
                                            {"y", &MountPose::y},
                                            {"z", &MountPose::z},
                                            {"roll", &MountPose::roll},
                                            {"pitch", &MountPose::pitch},
                                            {"yaw", &MountPose::yaw}}};

[[noreturn]] void fail(const std::string& file, const std::string& key,
                       const toml::source_region& where, const std::string& what) {
  std::string text = file + ": " + key + ": " + what;
  if (where.begin.line > 0) {
    text += " (at line " + std::to_string(where.begin.line) + ", column " +
            std::to_string(where.begin.column) + ")";
  }
  throw std::runtime_error(text);
}

// A key that is absent leaves its member as MountPose initialises it, so a mount may give just
// some of the six values.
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
    // An integer such as 2 is accepted and becomes 2.0. TOML also permits inf and nan as numbers,
    // hence the test for a finite value.
    if (!node.is_number() || !value || !std::isfinite(*value)) {
      fail(file, key_path, node.source(), "expected a finite number");
    }
    pose.*(known->field) = *value;
  }
  return pose;
}

}  // namespace

std::vector<DeviceMount> readMountPoses(const std::string& configFile) {
  toml::table root;
  try {
    root = config_detail::parseTomlFile(configFile);
  } catch (const toml::parse_error& error) {
    throw std::runtime_error(config_detail::describeTomlError(error, configFile));
  }
  std::vector<DeviceMount> mounts;
  const toml::table* entries = root["device"].as_table();
  // A file without a device table gives an empty list, not an error.
  if (entries == nullptr) {
    return mounts;
  }
  std::vector<std::string> keys;
  for (const auto& [key, node] : *entries) {
    keys.emplace_back(key.str());
  }
  // The order is by text, so "10" comes before "2". It fixes the order of the result and which of
  // several bad entries is reported first.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const toml::table* entry = entries->get(key)->as_table();
    const toml::node* mount = entry != nullptr ? entry->get("mount") : nullptr;
    if (mount == nullptr) {
      continue;
    }
    const std::string path = "device." + key + ".mount";
    if (!mount->is_table()) {
      fail(configFile, path, mount->source(), "expected a table");
    }
    // The name is demanded only of entries that have a mount, since it is what links the pose to
    // its device.
    const std::optional<std::string> name = (*entry)["name"].value<std::string>();
    if (!name) {
      fail(configFile, "device." + key + ".name", entry->source(), "expected a text");
    }
    mounts.push_back({*name, readPose(*mount->as_table(), configFile, path)});
  }
  return mounts;
}

}  // namespace tavi_lidar
