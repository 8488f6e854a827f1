/*
 * Lists the lidar's options under their command-line names and reads or writes one of them as
 * text. A table built on first use gives each option a value kind and a read flag; findOption
 * picks the entry, and readOption and writeOption follow its kind to choose the library call and
 * the text format. Both first ask the device whether its model permits the access, and both throw
 * CliError on failure. Writing also passes the value through checkOptionValue, so a rejected value
 * never reaches the lidar.
 */
#include "option_table.h"

#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/option_utils.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

#include "cli_error.h"
#include "option_values.h"

namespace tavi_cli {
namespace {

using tavi_lidar::LidarOption;
using tavi_lidar::LidarOptionPermission;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

ValueKind kindOf(LidarOption option) {
  switch (option) {
    case LidarOption::IP_ADDRESS:
    case LidarOption::SUBNET_MASK:
      return ValueKind::kAddress;
    case LidarOption::MAC_ADDRESS:
    case LidarOption::SERIAL_NUMBER:
    case LidarOption::PRODUCT_MODEL:
    case LidarOption::FIRMWARE_VERSION:
    case LidarOption::FPGA_VERSION:
      return ValueKind::kText;
    // Everything not named above is handled as a number, actions and ENABLE_STREAMING included, so
    // a new option that holds text or an address needs its own case here.
    default:
      return ValueKind::kInteger;
  }
}

// The options the lidar answers a read for (those with a read command).
bool hasReadCommand(LidarOption option) {
  static constexpr std::array kReadable = {
      LidarOption::IP_ADDRESS,        LidarOption::PORT,
      LidarOption::MAC_ADDRESS,       LidarOption::SUBNET_MASK,
      LidarOption::SCAN_SPEED,        LidarOption::SCAN_DIRECTION,
      LidarOption::TRANSFER_PROTOCOL, LidarOption::WORK_MODE,
      LidarOption::SERIAL_NUMBER,     LidarOption::ECHO_MODE,
      LidarOption::FILTER_LEVEL,      LidarOption::PRODUCT_MODEL,
      LidarOption::FIRMWARE_VERSION,  LidarOption::FPGA_VERSION,
      LidarOption::SPIN_SPEED,        LidarOption::MCU_TEMPERATURE,
      LidarOption::FPGA_TEMPERATURE,  LidarOption::FPGA_VERSION_DATE,
      LidarOption::HIGH_VOLTAGE,      LidarOption::SPECIAL_MODE,
      LidarOption::APD_TEMPERATURE,   LidarOption::TX_VOLTAGE,
      LidarOption::WARNING_INFO,
  };
  return std::find(kReadable.begin(), kReadable.end(), option) != kReadable.end();
}

std::vector<OptionEntry> buildTable() {
  std::vector<OptionEntry> table;
  // Walks the enumeration by number, which relies on its values running without gaps from 0 and on
  // WARNING_INFO being the last. An option placed after it would be absent from the table, and
  // findOption would not know its name.
  for (uint32_t value = 0; value <= static_cast<uint32_t>(LidarOption::WARNING_INFO); ++value) {
    const auto option = static_cast<LidarOption>(value);
    table.push_back({option, kindOf(option), hasReadCommand(option)});
  }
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
  // from_chars does not accept a 0x prefix, so it is skipped here: "0x10" gives 16. A bare "0x" is
  // too short for this branch, is read as decimal, stops at the x and is rejected. A leading zero
  // does not mean octal: "010" gives 10.
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    begin += 2;
    base = 16;
  }
  const auto [stop, error] = std::from_chars(begin, end, parsed, base);
  // The whole text must be consumed, so "12a" fails, as do a sign and leading blanks. Parsing into
  // 64 bits lets 4294967296 arrive intact and be refused by the range test instead of wrapping to
  // 0.
  if (value.empty() || error != std::errc() || stop != end ||
      parsed > std::numeric_limits<uint32_t>::max()) {
    throw CliError(name + " takes an unsigned integer (0 to 4294967295 or 0x...), not '" + value +
                   "'");
  }
  return static_cast<uint32_t>(parsed);
}

// The option map has no read command for WARNING_INFO; the lidar's warning
// read is asked for by its command code instead (a 4-byte big-endian value).
std::string readWarningInfo(tavi_lidar::Device& device) {
  std::array<uint8_t, 4> bytes{};
  size_t length = 0;
  const auto code = static_cast<uint16_t>(tavi_lidar::LidarCommandInterface::GET_WARNING_INFO);
  if (device.getOption(code, bytes.data(), bytes.size(), &length) != 0) {
    throw CliError("reading WARNING_INFO failed: the lidar did not answer");
  }
  // A short answer would leave zeros in the rest of the array and give a plausible but wrong
  // number.
  if (length < bytes.size()) {
    throw CliError("reading WARNING_INFO failed: the answer has " + std::to_string(length) +
                   " bytes, not 4");
  }
  // Each byte is widened before shifting, as a uint8_t would otherwise be promoted to a signed
  // int. Bytes 00 00 01 02 give 1 * 256 + 2, returned as "258".
  const uint32_t value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                         (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  return std::to_string(value);
}

}  // namespace

const std::vector<OptionEntry>& optionTable() {
  static const std::vector<OptionEntry> table = buildTable();
  return table;
}

std::string optionName(LidarOption option) {
  // WARNING_INFO has no string form of its own in the library.
  return option == LidarOption::WARNING_INFO ? "WARNING_INFO" : tavi_lidar::asStringLiteral(option);
}

std::optional<OptionEntry> findOption(const std::string& name) {
  // Only the typed name is upper-cased. The table's names are compared as they stand, so a match
  // relies on them being upper case.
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
  // This must come before the general path: WARNING_INFO has its read flag set, so it would pass
  // the next test and go to getIntOption.
  if (entry.option == LidarOption::WARNING_INFO) {
    return readWarningInfo(*device);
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
        // The reported length is capped at the buffer size so that strnlen stays inside the array.
        // Text that fills all 64 bytes needs no terminating zero.
        length = std::min(length, buffer.size());
        return std::string(buffer.data(), ::strnlen(buffer.data(), length));
      }
      case ValueKind::kInteger:
        return std::to_string(static_cast<uint32_t>(device->getIntOption(entry.option)));
    }
  } catch (const CliError&) {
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
  // Starts as a failure, so a kind that no case handles ends in the error below instead of passing
  // for a successful write.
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
