/*
 * Reads or writes one lidar option for the command line. Both commands resolve the name before
 * opening the device, so an unknown option fails without contacting a lidar. Failures leave as
 * exceptions; the only return value is 0.
 */
#include <cstdio>

#include "cli_error.h"
#include "commands.h"
#include "json_output.h"
#include "option_table.h"

namespace tavi_cli {
namespace {

OptionEntry lookup(const std::string& name) {
  const auto entry = findOption(name);
  if (!entry) {
    throw CliError("unknown option '" + name +
                   "'; options are named by their string forms, e.g. SCAN_SPEED ('tavi-lidar get "
                   "--help' and 'tavi-lidar set --help' list them)");
  }
  return *entry;
}

}  // namespace

int runGet(const DeviceTarget& target, const std::string& option_name, bool json) {
  const OptionEntry entry = lookup(option_name);
  const auto device = openDevice(target);
  const std::string value = readOption(device, entry);
  if (json) {
    // The name comes from the table, so `scan_speed` typed in lower case is reported as
    // SCAN_SPEED.
    printJson({{"option", optionName(entry.option)}, {"value", optionValueJson(entry, value)}});
  } else {
    std::printf("%s\n", value.c_str());
  }
  return 0;
}

int runSet(const DeviceTarget& target, const std::string& option_name, const std::string& value) {
  const OptionEntry entry = lookup(option_name);
  const auto device = openDevice(target);
  writeOption(device, entry, value);
  // Echoes the value as typed: 0x10 is not shown as 16.
  std::printf("%s set to %s\n", optionName(entry.option).c_str(), value.c_str());
  return 0;
}

}  // namespace tavi_cli
