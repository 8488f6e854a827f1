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

enum class ValueKind {
  kInteger,  // 4-byte big-endian integer
  kAddress,  // dotted IPv4 text
  kText,     // raw text, up to the first zero byte
};

struct OptionEntry {
  tavi_lidar::LidarOption option;
  ValueKind kind;
  // Actions and ENABLE_STREAMING cannot be read back. WARNING_INFO has a read
  // command but no entry in the library's option map: it is read by code.
  bool has_read_command;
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
