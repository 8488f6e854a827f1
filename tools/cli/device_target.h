#pragma once

// Which lidar a command talks to: --ip/--port/--tcp/--model, or --config FILE.

#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config.h>

#include <cstdint>
#include <memory>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace tavi_cli {

struct DeviceTarget {
  std::string ip;
  uint16_t port = 2401;
  bool tcp = false;
  std::string model = "single_line";
  std::string config_path;

  // Adds the device flags to a subcommand.
  void addOptions(CLI::App& command);
  // The configuration the flags describe. Throws UsageError when neither --ip
  // nor --config is given, CliError when the file cannot be read.
  std::shared_ptr<tavi_lidar::DeviceConfig> makeConfig() const;
};

// "127.0.0.1:2401/udp"
std::string describeEndpoint(const tavi_lidar::DeviceConfig& config);

// Checks that the lidar answers, then builds the device. Throws CliError with
// a message naming the address when it does not answer.
std::shared_ptr<tavi_lidar::Device> openDevice(const DeviceTarget& target);

}  // namespace tavi_cli
