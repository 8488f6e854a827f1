/*
 * Opens the lidar, reads its identity and then the readable options of the option table, printing
 * text as it goes or collecting a JSON document for the end. A failed option read is reported in
 * place of its value and does not stop the rest, but it makes the exit status 1.
 */
#include <tavi_lidar/device.h>

#include <cstdio>

#include "cli_error.h"
#include "commands.h"
#include "json_output.h"
#include "option_table.h"

namespace tavi_cli {

using tavi_lidar::LidarOptionPermission;

int runInfo(const DeviceTarget& target, bool json) {
  const auto device = openDevice(target);
  const tavi_lidar::DeviceInfo info = device->getInfo();
  // Both must be empty to count as no identity; a lidar that reports either one is still shown.
  if (info.serial_number.empty() && info.model.empty()) {
    throw CliError("the lidar at " + info.ip + ":" + std::to_string(info.port) +
                   " did not report its identity");
  }
  // "options" and "errors" start as empty objects, so both keys are present even when nothing is
  // added to them.
  nlohmann::json document = {
      {"ip", info.ip},
      {"port", info.port},
      {"type", info.type},
      {"model", info.model},
      {"serial_number", info.serial_number},
      {"firmware_version", info.firmware_version},
      {"fpga_version", info.fpga_version},
      {"options", nlohmann::json::object()},
      {"errors", nlohmann::json::object()},
  };
  if (!json) {
    std::printf("lidar             %s:%u (%s)\n", info.ip.c_str(), info.port, info.type.c_str());
    std::printf("model             %s\n", info.model.c_str());
    std::printf("serial number     %s\n", info.serial_number.c_str());
    std::printf("firmware version  %s\n", info.firmware_version.c_str());
    std::printf("FPGA version      %s\n", info.fpga_version.c_str());
    std::printf("\nreadable options:\n");
  }
  int failures = 0;
  for (const OptionEntry& entry : optionTable()) {
    // Options without a read command, or that this device does not support reading, are left out
    // and do not count as failures.
    if (!entry.has_read_command ||
        !device->isOptionSupported(entry.option, LidarOptionPermission::READ)) {
      continue;
    }
    const std::string name = optionName(entry.option);
    std::string value;
    try {
      value = readOption(device, entry);
      document["options"][name] = optionValueJson(entry, value);
    } catch (const CliError& e) {
      // The parentheses set the message apart from a value in the list; in the document it goes
      // under "errors", never under "options".
      value = std::string("(") + e.what() + ")";
      document["errors"][name] = e.what();
      ++failures;
    }
    if (!json) {
      std::printf("  %-20s %s\n", name.c_str(), value.c_str());
    }
  }
  if (json) {
    printJson(document);
  }
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

}  // namespace tavi_cli
