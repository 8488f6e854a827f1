#pragma once

// The DDS subcommands, built only with the DDS component: `publish` puts a
// lidar (or every lidar of a manager file) on DDS with the ROS 2
// conventions, `listen` checks a topic from any machine without ROS.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "device_target.h"

namespace CLI {
class App;
}  // namespace CLI

namespace tavi_cli {

struct PublishOptions {
  std::string manager_path;  // non-empty: every device of this manager file
  std::string topic = "/scan";
  std::string frame_id;  // empty: the device name
  std::string qos = "reliable";
  int domain = -1;  // -1: ROS_DOMAIN_ID, else 0
  bool points = false;
  std::string base_frame = "base_link";
  std::optional<double> frequency_hz;  // none: keep the lidar's scan speed
  std::string stamp = "host";          // header.stamp: host or lidar clock
  double duration_s = 0.0;             // 0: until Ctrl-C
};
int runPublish(const DeviceTarget& target, const PublishOptions& options);

struct ListenOptions {
  std::string topic;
  std::string qos = "reliable";
  int domain = -1;
  double duration_s = 0.0;  // 0: until Ctrl-C
};
int runListen(const ListenOptions& options);

// The DDS domain of `domain` (-1: ROS_DOMAIN_ID, else 0); a ROS_DOMAIN_ID
// that is not a plain integer 0-232 is a UsageError (exit status 2).
uint32_t checkedDomain(int domain);

// Adds `publish` and `listen` to the program; the chosen one is stored in
// `run`. The options live as long as the program.
void addDdsCommands(CLI::App& app, DeviceTarget& target, std::function<int()>& run);

}  // namespace tavi_cli
