/*
 * Builds command requests and checks the framing of command packets. A request is sized from the
 * clamped payload length, filled from the front and sealed last, since the CRC covers what
 * precedes it. A response must pass its checksum before its length field is read, and the accepted
 * payload is a view that lives only as long as the caller's buffer.
 */
#include "detail/protocol/command_packet.h"

#include <tavi_lidar/command_interface.h>

#include <algorithm>

#include "detail/byte_order.h"
#include "detail/log.h"

namespace tavi_lidar::detail {

std::vector<uint8_t> buildCommandRequest(uint16_t code, const uint8_t* payload, size_t length) {
  const auto n = static_cast<uint16_t>(std::min<size_t>(length, UINT16_MAX));
  std::vector<uint8_t> packet(kCommandRequestOverhead + n);
  packet[0] = kCommandMarker0;
  packet[1] = kCommandMarker1;
  packet[kCommandKindOffset] = kCommandRequestKind;
  writeBe16(&packet[kCommandLengthOffset], n);
  writeBe16(&packet[kCommandCodeOffset], code);
  packet[kCommandReservedOffset] = 0x00;
  packet[kCommandReservedOffset + 1] = 0x00;
  // A null `payload` is fine with a zero `length`, as nothing is copied then.
  if (n > 0) {
    std::copy_n(payload, n, packet.begin() + kCommandPayloadOffset);
  }
  const size_t crc_offset = kCommandPayloadOffset + n;
  // The cast applies the modulo-256 rule: a 300-byte payload puts the CRC at 309, and calcCrc8
  // gets 53.
  packet[crc_offset] = calcCrc8(packet.data(), static_cast<uint8_t>(crc_offset));
  return packet;
}

std::optional<std::span<const uint8_t>> acceptCommandResponse(const uint8_t* data, size_t size) {
  if (data == nullptr) {
    throw LidarPacketParserError("Null data pointer");
  }
  if (size < kCommandHeaderSize) {
    throw LidarPacketParserError("Packet size too small for header");
  }
  if (data[size - 1] != calcCrc8(data, static_cast<uint8_t>(size - 1))) {
    throw LidarPacketParserError("Invalid command response packet CRC");
  }
  const LidarPacket<LidarPacketType::COMMAND> packet(data, size);
  const uint16_t payload_size = readBe16(&packet.header()[kCommandLengthOffset]);
  if (payload_size > kMaxResponsePayloadSize) {
    TAVI_LOG_ERROR("Command response data size too large: {}", payload_size);
    return std::nullopt;
  }
  if (kCommandPayloadOffset + payload_size > size) {
    return std::nullopt;
  }
  return std::span<const uint8_t>(data + kCommandPayloadOffset, payload_size);
}

std::optional<size_t> commandPacketLength(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kCommandLengthOffset + 2) {
    return std::nullopt;
  }
  // A length field of 00 04 gives 14, which may exceed `size`.
  return kCommandRequestOverhead + readBe16(data + kCommandLengthOffset);
}

}  // namespace tavi_lidar::detail
