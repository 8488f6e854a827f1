#include "option_store.h"

#include <arpa/inet.h>
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/option_table.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_order.h"

namespace tavi_lidar_sim::detail {
namespace {

using tavi_lidar::LidarCommandInterface;
using Cmd = LidarCommandInterface;

constexpr uint16_t code(Cmd c) {
  return static_cast<uint16_t>(c);
}

// Limit in bytes for stored text; longer text is cut, not refused.
constexpr size_t kMaxTextLength = 64;

enum class Kind { kRead, kWrite, kTextWrite, kAction, kHandshake, kStreaming };

struct CommandEntry {
  uint16_t code;
  Kind kind;
  // Stays 0 for kinds that store nothing.
  uint16_t read_code;  // writes: the read that answers the written value
};

// The command columns of the option table as values.
namespace commands {
using enum LidarCommandInterface;
constexpr auto NO_COMMAND = static_cast<LidarCommandInterface>(tavi_lidar::kNoCommand);
}  // namespace commands

constexpr bool hasCommand(Cmd c) {
  return code(c) != tavi_lidar::kNoCommand;
}

// What the lidar does with each command of the option table: a write with a
// read stores the value the read then answers (text truncated to 64 bytes),
// a write without one is an action (acknowledged, nothing changes), except
// the connection initiation and the stream switch; a read answers what is
// stored. GET_STATUS_INFO, a read of no option, is served too. Codes not
// listed are acknowledged with an empty payload.
std::vector<CommandEntry> buildCommands() {
  std::vector<CommandEntry> entries;
  const auto add_write = [&](Cmd set, Cmd get, bool text) {
    if (!hasCommand(set)) {
      return;
    }
    Kind kind = hasCommand(get) ? (text ? Kind::kTextWrite : Kind::kWrite) : Kind::kAction;
    if (set == Cmd::SET_INITIATE_DEVICE_CONNECTION) {
      kind = Kind::kHandshake;
    } else if (set == Cmd::ENABLE_STREAMING) {
      kind = Kind::kStreaming;
    }
    entries.push_back({code(set), kind, hasCommand(get) ? code(get) : uint16_t{0}});
  };
  const auto add_read = [&](Cmd get) {
    if (hasCommand(get)) {
      entries.push_back({code(get), Kind::kRead, 0});
    }
  };
#define TAVI_SIM_OPTION(name, value, set, get, kind, mapped, single, multi)   \
  add_write(commands::set, commands::get, std::string_view(#kind) == "TEXT"); \
  add_read(commands::get);
  TAVI_LIDAR_OPTION_TABLE(TAVI_SIM_OPTION)
#undef TAVI_SIM_OPTION
  add_read(Cmd::GET_STATUS_INFO);
  return entries;
}

const std::vector<CommandEntry>& commandTable() {
  static const std::vector<CommandEntry> entries = buildCommands();
  return entries;
}

// The value every read answers at first, before the configured ones: zero,
// as 4 bytes or as empty text.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> initialZeros() {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> values;
#define TAVI_SIM_ZERO(name, value, set, get, kind, mapped, single, multi)      \
  if (hasCommand(commands::get)) {                                             \
    values.emplace_back(code(commands::get), std::string_view(#kind) == "TEXT" \
                                                 ? std::vector<uint8_t>{}      \
                                                 : be32Bytes(0));              \
  }
  TAVI_LIDAR_OPTION_TABLE(TAVI_SIM_ZERO)
#undef TAVI_SIM_ZERO
  values.emplace_back(code(Cmd::GET_STATUS_INFO), be32Bytes(0));
  return values;
}

const CommandEntry* findCommand(uint16_t c) {
  for (const auto& entry : commandTable()) {
    if (entry.code == c) {
      return &entry;
    }
  }
  return nullptr;
}

// The bytes carry no terminator or padding, so the payload length is the text length.
std::vector<uint8_t> text(const std::string& s) {
  return {s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), kMaxTextLength))};
}

// The host library writes an address as its in-memory value sent big-endian:
// the octets arrive in reverse order. Store it the same way so reads agree.
std::vector<uint8_t> reversedOctets(const std::string& dotted) {
  in_addr addr{};
  if (inet_pton(AF_INET, dotted.c_str(), &addr) != 1) {
    return {0, 0, 0, 0};
  }
  const auto* octets = reinterpret_cast<const uint8_t*>(&addr.s_addr);
  return {octets[3], octets[2], octets[1], octets[0]};
}

}  // namespace

// Every mode other than 3 gets 18 blocks, including values a host wrote that name no known mode,
// since writes aren't checked.
uint32_t blockCountForWorkMode(uint32_t work_mode) {
  return work_mode == 3 ? 90 : 18;
}

OptionStore::OptionStore(const SimulatorConfig& config, uint16_t command_port) {
  for (auto& [read_code, bytes] : initialZeros()) {
    store(read_code, std::move(bytes));
  }
  store(code(Cmd::GET_IP_ADDR), reversedOctets(config.bind_ip));
  store(code(Cmd::GET_PORT), be32Bytes(command_port));
  store(code(Cmd::GET_MAC_ADDR), text(config.mac_address));
  store(code(Cmd::GET_SUBNET_MASK), reversedOctets("255.255.255.0"));
  store(code(Cmd::GET_SCAN_SPEED), be32Bytes(config.rpm));
  store(code(Cmd::GET_TRANSFER_PROTOCOL), be32Bytes(config.transport == Transport::kTcp ? 1 : 0));
  store(code(Cmd::GET_WORK_MODE), be32Bytes(config.work_mode));
  store(code(Cmd::GET_SERIAL_NUMBER), text(config.serial_number));
  store(code(Cmd::GET_PRODUCT_MODEL), text(config.product_model));
  store(code(Cmd::GET_FIRMWARE_VERSION), text(config.firmware_version));
  store(code(Cmd::GET_FPGA_VERSION), text(config.fpga_version));
  store(code(Cmd::GET_MCU_TEMPERATURE), be32Bytes(41));
  store(code(Cmd::GET_FPGA_TEMPERATURE), be32Bytes(46));
  store(code(Cmd::GET_FPGA_VERSION_DATE), be32Bytes(20240115));
  store(code(Cmd::GET_HIGH_VOLTAGE), be32Bytes(135));
  store(code(Cmd::GET_APD_TEMPERATURE), be32Bytes(33));
  store(code(Cmd::GET_TX_VOLTAGE), be32Bytes(24));
}

// The one place that changes values_, which keeps the decoded copies in step. A scan speed of 00
// 00 02 58 sets rpm_ to 600 and is also what a spin speed read then returns. A payload that isn't
// four bytes long is stored and read back as it is, but rpm_ and work_mode_ keep their former
// values.
void OptionStore::store(uint16_t read_code, std::vector<uint8_t> bytes) {
  if (bytes.size() == 4) {
    if (read_code == code(Cmd::GET_SCAN_SPEED)) {
      rpm_ = readBe32(bytes.data());
      // Copied, not moved, because the bytes are still needed for the entry below.
      values_[code(Cmd::GET_SPIN_SPEED)] = bytes;
    } else if (read_code == code(Cmd::GET_WORK_MODE)) {
      work_mode_ = readBe32(bytes.data());
    }
  }
  values_[read_code] = std::move(bytes);
}

// Returns a copy. nullopt means nothing was ever stored under the code, which differs from a
// stored empty value.
std::optional<std::vector<uint8_t>> OptionStore::value(uint16_t read_code) const {
  auto it = values_.find(read_code);
  if (it == values_.end()) {
    return std::nullopt;
  }
  return it->second;
}

// Takes the read code, not the write code: a value filed under a SET code would never be found by
// a read.
void OptionStore::setValue(uint16_t read_code, std::vector<uint8_t> bytes) {
  store(read_code, std::move(bytes));
}

OptionStore::Outcome OptionStore::execute(const Request& request) {
  Outcome outcome;
  const CommandEntry* entry = findCommand(request.code);
  if (entry == nullptr) {
    // The upgrade commands and unknown codes: acknowledged, nothing changes.
    return outcome;
  }
  switch (entry->kind) {
    case Kind::kRead: {
      auto it = values_.find(request.code);
      if (it != values_.end()) {
        outcome.payload = it->second;
      }
      break;
    }
    case Kind::kWrite:
      store(entry->read_code, request.payload);
      break;
    case Kind::kTextWrite: {
      const size_t n = std::min(request.payload.size(), kMaxTextLength);
      store(entry->read_code,
            {request.payload.begin(), request.payload.begin() + static_cast<std::ptrdiff_t>(n)});
      break;
    }
    case Kind::kAction:
      break;
    case Kind::kHandshake:
      if (request.payload == be32Bytes(tavi_lidar::kConnectionInitiationValue)) {
        outcome.handshake = true;
      } else {
        outcome.answer = false;
        outcome.handshake_rejected = true;
      }
      break;
    case Kind::kStreaming:
      if (request.payload.size() == 4) {
        outcome.streaming = readBe32(request.payload.data()) != 0;
      }
      break;
  }
  return outcome;
}

}  // namespace tavi_lidar_sim::detail
