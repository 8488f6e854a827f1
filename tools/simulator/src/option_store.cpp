/*
 * Holds the lidar's option values as raw payload bytes and carries out host commands on them.
 * Values are keyed by the code that reads them, so a write is filed under its matching read code
 * and the next read returns the same bytes. execute() looks the command up in kCommands and
 * reports in an Outcome what the caller has to do: reply or stay silent, and whether a handshake
 * or a streaming switch was asked for. There is no locking here, so callers must serialize access.
 */
#include "option_store.h"

#include <arpa/inet.h>
#include <tavi_lidar/command_interface.h>

#include <algorithm>
#include <array>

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

// The kind decides the branch taken in execute(). Text reads behave like plain reads; text writes
// differ from plain writes in being cut to kMaxTextLength.
enum class Kind { kRead, kTextRead, kWrite, kTextWrite, kAction, kHandshake, kStreaming };

struct CommandEntry {
  uint16_t code;
  Kind kind;
  // Stays 0 for kinds that store nothing.
  uint16_t read_code;  // writes: the read that answers the written value
};

// What the lidar does with each known command. Codes not listed (the upgrade
// commands among them) are acknowledged with an empty payload.
constexpr std::array kCommands = {
    CommandEntry{code(Cmd::SET_IP_ADDR), Kind::kWrite, code(Cmd::GET_IP_ADDR)},
    CommandEntry{code(Cmd::SET_PORT), Kind::kWrite, code(Cmd::GET_PORT)},
    CommandEntry{code(Cmd::SET_MAC_ADDR), Kind::kTextWrite, code(Cmd::GET_MAC_ADDR)},
    CommandEntry{code(Cmd::SET_SUBNET_MASK), Kind::kWrite, code(Cmd::GET_SUBNET_MASK)},
    CommandEntry{code(Cmd::SET_SCAN_SPEED), Kind::kWrite, code(Cmd::GET_SCAN_SPEED)},
    CommandEntry{code(Cmd::SET_SCAN_DIRECTION), Kind::kWrite, code(Cmd::GET_SCAN_DIRECTION)},
    CommandEntry{code(Cmd::SET_TRANSFER_PROTOCOL), Kind::kWrite, code(Cmd::GET_TRANSFER_PROTOCOL)},
    CommandEntry{code(Cmd::SET_WORK_MODE), Kind::kWrite, code(Cmd::GET_WORK_MODE)},
    CommandEntry{code(Cmd::SET_INITIATE_DEVICE_CONNECTION), Kind::kHandshake, 0},
    CommandEntry{code(Cmd::SET_SERIAL_NUMBER), Kind::kTextWrite, code(Cmd::GET_SERIAL_NUMBER)},
    CommandEntry{code(Cmd::REBOOT_DEVICE), Kind::kAction, 0},
    CommandEntry{code(Cmd::ENTER_FACTORY_MODE), Kind::kAction, 0},
    CommandEntry{code(Cmd::SET_ECHO_MODE), Kind::kWrite, code(Cmd::GET_ECHO_MODE)},
    CommandEntry{code(Cmd::APPLY_CONFIGS), Kind::kAction, 0},
    CommandEntry{code(Cmd::ENABLE_STREAMING), Kind::kStreaming, 0},
    CommandEntry{code(Cmd::SET_SPECIAL_MODE), Kind::kWrite, code(Cmd::GET_SPECIAL_MODE)},
    CommandEntry{code(Cmd::SET_FILTER_LEVEL), Kind::kWrite, code(Cmd::GET_FILTER_LEVEL)},
    CommandEntry{code(Cmd::GET_IP_ADDR), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_PORT), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_MAC_ADDR), Kind::kTextRead, 0},
    CommandEntry{code(Cmd::GET_SUBNET_MASK), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_SCAN_SPEED), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_SCAN_DIRECTION), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_TRANSFER_PROTOCOL), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_WORK_MODE), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_SERIAL_NUMBER), Kind::kTextRead, 0},
    CommandEntry{code(Cmd::GET_PRODUCT_MODEL), Kind::kTextRead, 0},
    CommandEntry{code(Cmd::GET_FIRMWARE_VERSION), Kind::kTextRead, 0},
    CommandEntry{code(Cmd::GET_FPGA_VERSION), Kind::kTextRead, 0},
    CommandEntry{code(Cmd::GET_STATUS_INFO), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_WARNING_INFO), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_ECHO_MODE), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_SPIN_SPEED), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_MCU_TEMPERATURE), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_FPGA_TEMPERATURE), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_FPGA_VERSION_DATE), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_HIGH_VOLTAGE), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_APD_TEMPERATURE), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_TX_VOLTAGE), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_SPECIAL_MODE), Kind::kRead, 0},
    CommandEntry{code(Cmd::GET_FILTER_LEVEL), Kind::kRead, 0},
};

// Returns a pointer into the static table, valid for the whole run, or nullptr for a code that
// isn't listed.
const CommandEntry* findCommand(uint16_t c) {
  for (const auto& entry : kCommands) {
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

// Goes through store() so that rpm_ and work_mode_ are set along with the map. The spin speed has
// no line of its own because storing the scan speed fills it in.
OptionStore::OptionStore(const SimulatorConfig& config, uint16_t command_port) {
  store(code(Cmd::GET_IP_ADDR), reversedOctets(config.bind_ip));
  store(code(Cmd::GET_PORT), be32Bytes(command_port));
  store(code(Cmd::GET_MAC_ADDR), text(config.mac_address));
  store(code(Cmd::GET_SUBNET_MASK), reversedOctets("255.255.255.0"));
  store(code(Cmd::GET_SCAN_SPEED), be32Bytes(config.rpm));
  store(code(Cmd::GET_SCAN_DIRECTION), be32Bytes(0));
  store(code(Cmd::GET_TRANSFER_PROTOCOL), be32Bytes(config.transport == Transport::kTcp ? 1 : 0));
  store(code(Cmd::GET_WORK_MODE), be32Bytes(config.work_mode));
  store(code(Cmd::GET_SERIAL_NUMBER), text(config.serial_number));
  store(code(Cmd::GET_PRODUCT_MODEL), text(config.product_model));
  store(code(Cmd::GET_FIRMWARE_VERSION), text(config.firmware_version));
  store(code(Cmd::GET_FPGA_VERSION), text(config.fpga_version));
  store(code(Cmd::GET_STATUS_INFO), be32Bytes(0));
  store(code(Cmd::GET_WARNING_INFO), be32Bytes(0));
  store(code(Cmd::GET_ECHO_MODE), be32Bytes(0));
  store(code(Cmd::GET_MCU_TEMPERATURE), be32Bytes(41));
  store(code(Cmd::GET_FPGA_TEMPERATURE), be32Bytes(46));
  store(code(Cmd::GET_FPGA_VERSION_DATE), be32Bytes(20240115));
  store(code(Cmd::GET_HIGH_VOLTAGE), be32Bytes(135));
  store(code(Cmd::GET_APD_TEMPERATURE), be32Bytes(33));
  store(code(Cmd::GET_TX_VOLTAGE), be32Bytes(24));
  store(code(Cmd::GET_SPECIAL_MODE), be32Bytes(0));
  store(code(Cmd::GET_FILTER_LEVEL), be32Bytes(0));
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

// Changes stored values only for the write kinds. Handshake and streaming are merely reported, so
// the caller must act on the outcome.
OptionStore::Outcome OptionStore::execute(const Request& request) {
  Outcome outcome;
  const CommandEntry* entry = findCommand(request.code);
  if (entry == nullptr) {
    // The upgrade commands and unknown codes: acknowledged, nothing changes.
    return outcome;
  }
  switch (entry->kind) {
    case Kind::kRead:
    case Kind::kTextRead: {
      auto it = values_.find(request.code);
      // A listed read without a stored value is still answered, with the payload left as it was.
      if (it != values_.end()) {
        outcome.payload = it->second;
      }
      break;
    }
    // The payload is stored as it came, with no check of length or range.
    case Kind::kWrite:
      store(entry->read_code, request.payload);
      break;
    case Kind::kTextWrite: {
      const size_t n = std::min(request.payload.size(), kMaxTextLength);
      store(entry->read_code,
            {request.payload.begin(), request.payload.begin() + static_cast<std::ptrdiff_t>(n)});
      break;
    }
    // Acknowledged like an unknown code; a reboot resets none of the stored values.
    case Kind::kAction:
      break;
    case Kind::kHandshake:
      // Length and bytes must both equal the big-endian constant. Anything else gets no reply at
      // all, unlike other commands.
      if (request.payload == be32Bytes(tavi_lidar::kConnectionInitiationValue)) {
        outcome.handshake = true;
      } else {
        outcome.answer = false;
        outcome.handshake_rejected = true;
      }
      break;
    case Kind::kStreaming:
      // Any nonzero value switches on: 00 00 00 01 gives true, four zero bytes give false. With
      // another length the field stays untouched, so no switch is reported, yet the command is
      // acknowledged.
      if (request.payload.size() == 4) {
        outcome.streaming = readBe32(request.payload.data()) != 0;
      }
      break;
  }
  return outcome;
}

}  // namespace tavi_lidar_sim::detail
