#include <tavi_lidar/device.h>

#include <cstdio>

#include "cli_error.h"
#include "commands.h"
#include "option_table.h"

namespace tavi_cli {

using tavi_lidar::LidarOptionPermission;

int runInfo(const DeviceTarget& target) {
  const auto device = openDevice(target);
  const tavi_lidar::DeviceInfo info = device->getInfo();
  if (info.serial_number.empty() && info.model.empty()) {
    throw CliError("the lidar at " + info.ip + ":" + std::to_string(info.port) +
                   " did not report its identity");
  }
  std::printf("lidar             %s:%u (%s)\n", info.ip.c_str(), info.port, info.type.c_str());
  std::printf("model             %s\n", info.model.c_str());
  std::printf("serial number     %s\n", info.serial_number.c_str());
  std::printf("firmware version  %s\n", info.firmware_version.c_str());
  std::printf("FPGA version      %s\n", info.fpga_version.c_str());
  std::printf("\nreadable options:\n");
  int failures = 0;
  for (const OptionEntry& entry : optionTable()) {
    if (!entry.has_read_command ||
        !device->isOptionSupported(entry.option, LidarOptionPermission::READ)) {
      continue;
    }
    std::string value;
    try {
      value = readOption(device, entry);
    } catch (const CliError& e) {
      value = std::string("(") + e.what() + ")";
      ++failures;
    }
    std::printf("  %-20s %s\n", optionName(entry.option).c_str(), value.c_str());
  }
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

}  // namespace tavi_cli
