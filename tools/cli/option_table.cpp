/*
 * Expands the library's option table into a list and converts option values between text and what
 * the device takes. Names are looked up in that list, which is built once. Reads and writes first
 * ask the device whether its model supports the option, then branch on the kind of value. A
 * written value is parsed and checked against the option's rule before it is sent, and refusals
 * surface as CliError with the option's name.
 */
#include "option_table.h"

#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/option_table.h>
#include <tavi_lidar/option_utils.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "cli_error.h"
#include "option_values.h"

namespace tavi_cli {
namespace {

using tavi_lidar::LidarOption;
using tavi_lidar::LidarOptionPermission;

// The parameter is unsigned char because std::toupper is undefined for negative values, which a
// plain char above 127 can be.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The command columns of the option table as values.
namespace commands {
using enum tavi_lidar::LidarCommandInterface;
// Lets a table row whose command column says NO_COMMAND expand to `commands::NO_COMMAND`, beside
// the enumerators brought in above.
constexpr auto NO_COMMAND = static_cast<tavi_lidar::LidarCommandInterface>(tavi_lidar::kNoCommand);
}  // namespace commands

// Any kind other than ADDRESS and TEXT becomes an integer, so a new kind in the table needs a case
// here.
constexpr ValueKind kindNamed(std::string_view kind) {
  return kind == "ADDRESS" ? ValueKind::kAddress
         : kind == "TEXT"  ? ValueKind::kText
                           : ValueKind::kInteger;
}

std::vector<OptionEntry> buildTable() {
  std::vector<OptionEntry> table;
// Uses only the name, get, kind and mapped columns. `#name` gives a string literal, so the pointer
// kept in each entry stays valid in copies of it.
#define TAVI_CLI_OPTION(name, value, set, get, kind, mapped, single, multi)               \
  table.push_back({LidarOption::name, kindNamed(#kind),                                   \
                   static_cast<uint16_t>(commands::get) != tavi_lidar::kNoCommand, #name, \
                   static_cast<uint16_t>(commands::get), std::string_view(#mapped) == "MAPPED"});
  TAVI_LIDAR_OPTION_TABLE(TAVI_CLI_OPTION)
#undef TAVI_CLI_OPTION
  return table;
}

std::string modelName(const tavi_lidar::Device& device) {
  return device.getType() == tavi_lidar::LidarType::MULTI_LINE ? "multi-line" : "single-line";
}

uint32_t parseUnsigned(const std::string& name, const std::string& value) {
  uint64_t parsed = 0;
  const char* begin = value.data();
  const char* end = begin + value.size();
  int base = 10;
  // "0x1F" gives 31, while "010" stays decimal and gives 10. A bare "0x" is too short for this
  // branch and fails below at the x.
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    begin += 2;
    base = 16;
  }
  // Parsing into 64 bits lets 4294967296 reach the range check below. from_chars takes no sign or
  // leading space for an unsigned type, so "-1" is refused instead of wrapping, and `stop != end`
  // refuses "12abc".
  const auto [stop, error] = std::from_chars(begin, end, parsed, base);
  if (value.empty() || error != std::errc() || stop != end ||
      parsed > std::numeric_limits<uint32_t>::max()) {
    throw CliError(name + " takes an unsigned integer (0 to 4294967295 or 0x...), not '" + value +
                   "'");
  }
  return static_cast<uint32_t>(parsed);
}

// An option outside the library's option map is read by its read command's
// code instead (a 4-byte big-endian value).
std::string readByCommandCode(tavi_lidar::Device& device, const OptionEntry& entry) {
  std::array<uint8_t, 4> bytes{};
  size_t length = 0;
  const std::string name = entry.name;
  if (device.getOption(entry.read_code, bytes.data(), bytes.size(), &length) != 0) {
    throw CliError("reading " + name + " failed: the lidar did not answer");
  }
  if (length < bytes.size()) {
    throw CliError("reading " + name + " failed: the answer has " + std::to_string(length) +
                   " bytes, not 4");
  }
  // Most significant byte first: 00 00 01 2C gives 300. Each byte is widened before its shift so
  // that a high first byte does not shift into the sign bit of an int.
  const uint32_t value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                         (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  return std::to_string(value);
}

}  // namespace

const std::vector<OptionEntry>& optionTable() {
  // Built on the first call, thread-safe as a local static; the returned reference stays valid
  // until the program exits.
  static const std::vector<OptionEntry> table = buildTable();
  return table;
}

std::string optionName(LidarOption option) {
  // The table's names: WARNING_INFO has no string form in the library.
  for (const OptionEntry& entry : optionTable()) {
    if (entry.option == option) {
      return entry.name;
    }
  }
  return tavi_lidar::asStringLiteral(option);
}

std::optional<OptionEntry> findOption(const std::string& name) {
  // Only the typed name is upper-cased, so the table's names must be upper case to match.
  const std::string wanted = upper(name);
  for (const OptionEntry& entry : optionTable()) {
    if (optionName(entry.option) == wanted) {
      return entry;
    }
  }
  return std::nullopt;
}

std::string readOption(const std::shared_ptr<tavi_lidar::Device>& device,
                       const OptionEntry& entry) {
  const std::string name = optionName(entry.option);
  if (!device->isOptionSupported(entry.option, LidarOptionPermission::READ)) {
    throw CliError(name + " is not readable on the " + modelName(*device) + " model");
  }
  // This test precedes the kind switch because the calls there go by the option itself, which an
  // unmapped option cannot use.
  if (!entry.in_option_map && entry.has_read_command) {
    return readByCommandCode(*device, entry);
  }
  if (!entry.has_read_command) {
    throw CliError(name + " cannot be read back from the lidar");
  }
  try {
    switch (entry.kind) {
      case ValueKind::kAddress:
        return tavi_lidar::intToIpAddr(static_cast<uint32_t>(device->getIntOption(entry.option)));
      case ValueKind::kText: {
        std::array<char, 64> buffer{};
        size_t length = 0;
        if (device->getOption(entry.option, buffer.data(), buffer.size(), &length) != 0) {
          throw CliError("reading " + name + " failed: the lidar did not answer");
        }
        // The reported length is capped at the buffer size, then the text ends at the first zero
        // byte. Text that fills all 64 bytes without a zero is therefore still read within bounds.
        length = std::min(length, buffer.size());
        return std::string(buffer.data(), ::strnlen(buffer.data(), length));
      }
      case ValueKind::kInteger:
        // The cast shows values with the top bit set as unsigned: -1 would print as 4294967295.
        return std::to_string(static_cast<uint32_t>(device->getIntOption(entry.option)));
    }
  } catch (const CliError&) {
    // Passes the message thrown above on unchanged, without a second "reading ... failed" prefix.
    throw;
  } catch (const std::exception& e) {
    throw CliError("reading " + name + " failed: " + e.what());
  }
  return {};
}

void writeOption(const std::shared_ptr<tavi_lidar::Device>& device, const OptionEntry& entry,
                 const std::string& value) {
  const std::string name = optionName(entry.option);
  if (!device->isOptionSupported(entry.option, LidarOptionPermission::WRITE)) {
    throw CliError(name + " is not writable on the " + modelName(*device) + " model");
  }
  const tavi_lidar::LidarType model = device->getType();
  // Starts as a failure, so a path that writes nothing cannot pass for success.
  int result = 1;
  switch (entry.kind) {
    case ValueKind::kAddress: {
      uint32_t address = 0;
      try {
        address = tavi_lidar::ipAddrToInt(value);
      } catch (const std::exception&) {
        throw CliError(name + " takes a dotted IPv4 address, not '" + value + "'");
      }
      checkOptionValue(entry.option, model, value, 0);
      result = device->setUIntOption(entry.option, address);
      break;
    }
    case ValueKind::kText:
      checkOptionValue(entry.option, model, value, 0);
      // Sends exactly the characters given, without a terminating zero.
      result = device->setOption(entry.option, value.data(), value.size());
      break;
    case ValueKind::kInteger: {
      const uint32_t number = parseUnsigned(name, value);
      checkOptionValue(entry.option, model, value, number);
      result = device->setUIntOption(entry.option, number);
      break;
    }
  }
  if (result != 0) {
    throw CliError("writing " + name + " failed: the lidar did not acknowledge it");
  }
}

}  // namespace tavi_cli
