#pragma once

// Framing of command requests and the acceptance rules of command responses.
//
// Request:  01 FE 01 | length N (BE16) | code (BE16) | 00 00 | payload N | CRC-8
// Response: 01 FE | 1 byte | length M (BE16) | 4 bytes | payload M | CRC-8
// The CRC covers every byte before it, with the length reduced modulo 256.

#include <tavi_lidar/lidar_packet.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavi_lidar::detail {

inline constexpr uint8_t kCommandMarker0 = 0x01;
inline constexpr uint8_t kCommandMarker1 = 0xFE;
inline constexpr uint8_t kCommandRequestKind = 0x01;  // byte 2 of a request
inline constexpr size_t kCommandKindOffset = 2;
inline constexpr size_t kCommandLengthOffset = 3;    // payload length, BE16
inline constexpr size_t kCommandCodeOffset = 5;      // request: command code, BE16
inline constexpr size_t kCommandReservedOffset = 7;  // request: 00 00
inline constexpr size_t kCommandPayloadOffset = kCommandHeaderSize;
inline constexpr size_t kCommandCrcSize = 1;
inline constexpr size_t kCommandRequestOverhead = kCommandHeaderSize + kCommandCrcSize;  // 10
inline constexpr size_t kMaxResponsePayloadSize = 128;
inline constexpr size_t kMaxCommandPayloadSize = UINT16_MAX;
// A whole packet as a stream carries it: header, payload, CRC.
inline constexpr size_t kMaxCommandPacketSize = kCommandRequestOverhead + kMaxCommandPayloadSize;

// True when the first two bytes are the command marker 01 FE.
inline bool isCommandPacket(const uint8_t* data, size_t size) {
  return size >= 2 && data[0] == kCommandMarker0 && data[1] == kCommandMarker1;
}

// The length of a whole command packet (header, payload, CRC) from its first
// kCommandLengthOffset + 2 bytes; nothing when fewer bytes are given.
std::optional<size_t> commandPacketLength(const uint8_t* data, size_t size);

// The request packet for `code` with the first `length` bytes of `payload`
// (limited to 65535 bytes). Allocates only the returned vector.
std::vector<uint8_t> buildCommandRequest(uint16_t code, const uint8_t* payload, size_t length);

// Validates a received response packet and returns its payload, which points
// into `data`. Throws LidarPacketParserError for a null buffer ("Null data
// pointer"), 8 bytes or fewer ("Packet size too small for header") and a bad
// checksum ("Invalid command response packet CRC"). Returns nothing for a
// payload above 128 bytes (logged "Command response data size too large: {}")
// and for a payload that runs past the received bytes.
std::optional<std::span<const uint8_t>> acceptCommandResponse(const uint8_t* data, size_t size);

}  // namespace tavi_lidar::detail
