/*
 * Decides whether a value may be written to an option, and words the error when it may not. kRules
 * pairs an option with a predicate and a phrase describing what is allowed; checkOptionValue runs
 * the predicates whose option and model match. Predicates share one signature, and each looks
 * either at the text as typed or at the parsed number, ignoring the other. An option with no
 * matching rule passes unchecked.
 */
#include "option_values.h"

#include <arpa/inet.h>
#include <tavi_lidar/command_interface.h>

#include <array>
#include <cctype>
#include <optional>

#include "cli_error.h"
#include "option_table.h"
#include "scan_frequency.h"

namespace tavi_cli {
namespace {

using tavi_lidar::LidarOption;
using tavi_lidar::LidarType;

// The four octets of dotted text, first octet first.
std::optional<std::array<uint8_t, 4>> octets(const std::string& text) {
  in_addr address{};
  // inet_pton wants all four decimal parts, so shorthand such as "10.1" is refused. It stores the
  // address in network byte order, which is why the bytes can be copied in memory order on any
  // host.
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return std::nullopt;
  }
  std::array<uint8_t, 4> bytes{};
  const auto* raw = reinterpret_cast<const uint8_t*>(&address.s_addr);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = raw[i];
  }
  return bytes;
}

bool portNumber(const std::string&, uint32_t value) {
  return value >= 1 && value <= 65535;
}

bool scanSpeed(const std::string&, uint32_t value) {
  for (const double frequency : kScanFrequencies) {
    // Speeds are in revolutions per minute and the list is in Hz: 60 * 15 = 900. The products are
    // whole numbers that a double holds exactly, so an exact comparison works.
    if (static_cast<double>(value) == 60.0 * frequency) {
      return true;
    }
  }
  return false;
}

bool zeroOrOne(const std::string&, uint32_t value) {
  return value <= 1;
}

bool initiationValue(const std::string&, uint32_t value) {
  return value == tavi_lidar::kConnectionInitiationValue;
}

// Not 0.0.0.0, not multicast (224-239), not the reserved block and broadcast
// (240 and above): nothing a lidar could be reached at.
bool unicastAddress(const std::string& text, uint32_t) {
  const auto bytes = octets(text);
  if (!bytes) {
    return false;
  }
  const bool zero = (*bytes)[0] == 0 && (*bytes)[1] == 0 && (*bytes)[2] == 0 && (*bytes)[3] == 0;
  return !zero && (*bytes)[0] < 224;
}

// One bits from the top, then zero bits, and not all zero.
bool subnetMask(const std::string& text, uint32_t) {
  const auto bytes = octets(text);
  if (!bytes) {
    return false;
  }
  const uint32_t mask = (uint32_t{(*bytes)[0]} << 24) | (uint32_t{(*bytes)[1]} << 16) |
                        (uint32_t{(*bytes)[2]} << 8) | uint32_t{(*bytes)[3]};
  const uint32_t host_bits = ~mask;
  return mask != 0 && (host_bits & (host_bits + 1)) == 0;
}

// "02:54:51:00:24:01": the text the lidar reports, of a unicast address
// (lowest bit of the first octet clear).
bool macAddress(const std::string& text, uint32_t) {
  constexpr size_t kLength = 6 * 2 + 5;
  if (text.size() != kLength) {
    return false;
  }
  for (size_t i = 0; i < kLength; ++i) {
    const bool separator = i % 3 == 2;
    const auto c = static_cast<unsigned char>(text[i]);
    if (separator ? c != ':' : std::isxdigit(c) == 0) {
      return false;
    }
  }
  // stoul cannot throw here, since the loop has already shown both characters to be hexadecimal
  // digits. "02" passes, while "01" has the lowest bit set and fails.
  const auto first = static_cast<unsigned long>(std::stoul(text.substr(0, 2), nullptr, 16));
  return (first & 1u) == 0;
}

// The device reads its identity into 64 bytes.
bool serialNumber(const std::string& text, uint32_t) {
  if (text.empty() || text.size() > 64) {
    return false;
  }
  for (const char c : text) {
    if (std::isprint(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return true;
}

// The texts below spell these out.
static_assert(kScanFrequencies == std::array{15.0, 20.0, 25.0, 30.0});
static_assert(tavi_lidar::kConnectionInitiationValue == 0x54415649);

// The allowed phrase is placed in the message after "takes", so it must read on from there. With
// single_line_only set, other models skip the rule and accept any number.
struct ValueRule {
  LidarOption option;
  bool single_line_only;
  const char* allowed;
  bool (*accepts)(const std::string& text, uint32_t value);
};

constexpr ValueRule kRules[] = {
    {LidarOption::IP_ADDRESS, false,
     "a unicast IPv4 address (not 0.0.0.0, multicast or 240.0.0.0 and above)", unicastAddress},
    {LidarOption::PORT, false, "a port from 1 to 65535", portNumber},
    {LidarOption::MAC_ADDRESS, false,
     "six hexadecimal pairs separated by colons, of a unicast address (e.g. 02:54:51:00:24:01)",
     macAddress},
    {LidarOption::SUBNET_MASK, false, "a subnet mask: one bits from the top (e.g. 255.255.255.0)",
     subnetMask},
    {LidarOption::SCAN_SPEED, true,
     "900, 1200, 1500 or 1800 (revolutions per minute, for 15, 20, 25 or 30 Hz)", scanSpeed},
    {LidarOption::TRANSFER_PROTOCOL, false, "0 (UDP) or 1 (TCP)", zeroOrOne},
    {LidarOption::INITIATE_DEVICE_CONNECTION, false,
     "only the connection-initiation value 0x54415649", initiationValue},
    {LidarOption::SERIAL_NUMBER, false, "1 to 64 printable characters", serialNumber},
    {LidarOption::ENABLE_STREAMING, false, "0 (off) or 1 (on)", zeroOrOne},
};

}  // namespace

void checkOptionValue(LidarOption option, LidarType model, const std::string& text,
                      uint32_t number) {
  for (const ValueRule& rule : kRules) {
    if (rule.option != option || (rule.single_line_only && model != LidarType::SINGLE_LINE)) {
      continue;
    }
    if (!rule.accepts(text, number)) {
      throw CliError(optionName(option) + " takes " + rule.allowed + ", not '" + text + "'");
    }
  }
}

}  // namespace tavi_cli
