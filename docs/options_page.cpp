// Writes the reference's options page (Markdown, one table) from the tables
// the code itself uses: the option names and value kinds of the command line,
// the commands of the option mapper, the value rules of `tavi-lidar set` and
// the two model families' capabilities. The docs target runs it, so that the
// page cannot drift from the code.

#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/types.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "detail/capability/multi_line_capabilities.h"
#include "detail/capability/single_line_capabilities.h"
#include "detail/device/lidar_option_mapper.h"
#include "option_table.h"
#include "option_values.h"

namespace {

using tavi_lidar::LidarCommandInterface;
using tavi_lidar::LidarOption;
using tavi_lidar::LidarOptionPermission;

std::string kindText(tavi_cli::ValueKind kind) {
  switch (kind) {
    case tavi_cli::ValueKind::kInteger:
      return "integer (4 bytes, big-endian)";
    case tavi_cli::ValueKind::kAddress:
      return "IPv4 address";
    case tavi_cli::ValueKind::kText:
      return "text";
  }
  return "?";
}

std::string commandText(LidarCommandInterface command) {
  if (static_cast<uint16_t>(command) == tavi_lidar::kNoCommand) {
    return "-";
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%03X", static_cast<unsigned>(command));
  return std::string("`") + tavi_lidar::asStringLiteral(command) + "` (" + code + ")";
}

// The value rule of `tavi-lidar set`, read from the error it gives for a value
// no rule admits ("NAME takes <rule>, not '...'").
std::string ruleText(LidarOption option, tavi_lidar::LidarType model) {
  try {
    tavi_cli::checkOptionValue(option, model, "?", 0xFFFFFFFFU);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    const auto takes = message.find(" takes ");
    const auto end = message.rfind(", not '");
    if (takes != std::string::npos && end != std::string::npos && end > takes) {
      return message.substr(takes + 7, end - takes - 7);
    }
  }
  return "any";
}

std::string access(const tavi_lidar::LidarCapabilitiesInterface& model, LidarOption option) {
  const bool read = model.isOptionSupported(option, LidarOptionPermission::READ);
  const bool write = model.isOptionSupported(option, LidarOptionPermission::WRITE);
  return read && write ? "read/write" : read ? "read" : write ? "write" : "-";
}

std::string cell(std::string text) {
  std::string out;
  for (const char c : text) {
    out += c == '|' ? std::string("\\|") : std::string(1, c);
  }
  return out;
}

}  // namespace

int main() {
  const tavi_lidar::SingleLineCapabilities single_line;
  const tavi_lidar::MultiLineCapabilities multi_line;
  const auto& commands = tavi_lidar::detail::LidarOptionMapper::getCommandMap();
  std::printf("# Options {#options}\n\n");
  std::printf(
      "Every option of `LidarOption`, as `tavi-lidar get`/`set` and `Device::getOption`/"
      "`setOption` reach it. Written at build time from the code's own tables. Integer values "
      "travel as 4 bytes, most significant first; the value rules are those `tavi-lidar set` "
      "checks for the model (speeds in revolutions per minute).\n\n");
  std::printf(
      "| Name | Write command | Read command | Type | Values (single-line) | Values (multi-line) "
      "| Single-line | Multi-line |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const tavi_cli::OptionEntry& entry : tavi_cli::optionTable()) {
    std::string write_command = "-";
    std::string read_command = "-";
    if (const auto found = commands.find(entry.option); found != commands.end()) {
      write_command = commandText(found->second.first);
      read_command = commandText(found->second.second);
    }
    std::printf(
        "| `%s` | %s | %s | %s | %s | %s | %s | %s |\n", tavi_cli::optionName(entry.option).c_str(),
        write_command.c_str(), read_command.c_str(), kindText(entry.kind).c_str(),
        cell(ruleText(entry.option, tavi_lidar::LidarType::SINGLE_LINE)).c_str(),
        cell(ruleText(entry.option, tavi_lidar::LidarType::MULTI_LINE)).c_str(),
        access(single_line, entry.option).c_str(), access(multi_line, entry.option).c_str());
  }
  return 0;
}
