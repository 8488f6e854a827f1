#pragma once

// The options as the command line names them (their string forms) and how
// their values are shown and parsed.

#include <tavi_lidar/device.h>
#include <tavi_lidar/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavi_cli {

// How a value travels: the kind column of the option table.
enum class ValueKind {
  kInteger,  // INTEGER: 4-byte big-endian integer
  kAddress,  // ADDRESS: dotted IPv4 text
  kText,     // TEXT: raw text, up to the first zero byte
};

// One row of the option table (tavi_lidar/option_table.h) as the command line
// uses it.
struct OptionEntry {
  tavi_lidar::LidarOption option;
  ValueKind kind;
  // Actions and ENABLE_STREAMING cannot be read back.
  bool has_read_command;
  const char* name;    // the row's name, also for options without a string form
  uint16_t read_code;  // the read command's code (kNoCommand: none)
  bool in_option_map;  // false: read by its command code (WARNING_INFO)
};

// Every option, in enumeration order.
const std::vector<OptionEntry>& optionTable();

// The option named by `name` (its string form, any case); nullopt otherwise.
std::optional<OptionEntry> findOption(const std::string& name);

// The name the command line uses for an option.
std::string optionName(tavi_lidar::LidarOption option);

// Reads an option and formats its value. Throws CliError when the model does
// not list it as readable or the read fails.
std::string readOption(const std::shared_ptr<tavi_lidar::Device>& device, const OptionEntry& entry);

// Parses `value` for the option and writes it. Throws CliError for a value
// that does not parse or that the option cannot hold (option_values.h), an
// option the model does not list as writable, or a write the lidar refuses.
void writeOption(const std::shared_ptr<tavi_lidar::Device>& device, const OptionEntry& entry,
                 const std::string& value);

}  // namespace tavi_cli
