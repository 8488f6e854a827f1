#pragma once

// The simulator's own encoders and decoders of the lidar wire formats: command
// requests and responses with their CRC-8, and scan-data packets. Written
// independently of the library's framing so that each side checks the other.
// All multi-byte fields are big-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavi_lidar_sim {

// Command packets: 9-byte header, payload, 1 CRC byte.
inline constexpr size_t kCommandHeaderSize = 2 /*marker*/ + 1 + 2 /*length*/ + 2 /*code*/ + 2;
inline constexpr size_t kCommandOverhead = kCommandHeaderSize + 1 /*CRC*/;
// Scan-data packets: 40-byte header, 4-byte points, 4-byte trailer.
inline constexpr size_t kScanHeaderSize = 40;
inline constexpr size_t kScanTrailerSize = 4;
inline constexpr size_t kScanPointSize = 2 /*raw range*/ + 2 /*intensity*/;
// The trailer carries no checksum; these fixed bytes make a decoder that
// wrongly reads it as a point see an implausible range (0xA55A).
inline constexpr uint8_t kScanTrailer[kScanTrailerSize] = {0xA5, 0x5A, 0xA5, 0x5A};

// CRC-8: polynomial 0x4D, MSB first, initial value 0, no reflection, no final
// XOR, over exactly `length` bytes. crc8("abc") == 0x12.
uint8_t crc8(const uint8_t* data, size_t length);

// The checksum that closes a command packet whose bytes before the CRC are
// `size` long: the CRC over only the first (size mod 256) bytes, as the
// lidar's 8-bit length field dictates.
uint8_t packetCrc(const uint8_t* data, size_t size);

// Request: 01 FE 01, N (BE16), code (BE16), 00 00, N payload bytes, CRC.
std::vector<uint8_t> encodeRequest(uint16_t code, const std::vector<uint8_t>& payload);

// Response: 01 FE, 01, M (BE16), code (BE16), 00 00, M payload bytes, CRC. The
// three bytes the host does not interpret (offset 2 and 5 to 8) carry 0x01,
// the code answered and a zero status, for anyone reading a capture.
std::vector<uint8_t> encodeResponse(uint16_t code, const std::vector<uint8_t>& payload);

enum class RequestError {
  kNone,
  kTooShort,        // fewer than 10 bytes
  kBadMarker,       // not 01 FE 01
  kBadReserved,     // bytes 7 and 8 are not 00 00
  kLengthMismatch,  // size differs from N + 10
  kBadCrc,
};
const char* toString(RequestError error);

struct Request {
  uint16_t code = 0;
  std::vector<uint8_t> payload;
};

// Validates one complete request of `size` bytes; fills `out` when valid.
RequestError parseRequest(const uint8_t* data, size_t size, Request& out);

// One scan-data block: the header fields and the points it carries.
struct ScanBlock {
  uint16_t start_angle = 0;       // 0.01 degree
  uint16_t end_angle = 0;         // 0.01 degree
  uint16_t angle_resolution = 0;  // 0.001 degree
  uint8_t block_count = 0;        // blocks per revolution (informative, offset 14)
  uint8_t block_index = 0;        // from 1
  uint16_t frame_id = 0;
  uint32_t timestamp = 0;
  uint16_t rpm = 0;  // informative, offsets 22-23
  uint16_t contaminated_angle = 0;
  uint8_t contaminated_level = 0;
  const uint16_t* raw_ranges = nullptr;  // `point_count` values each
  const uint16_t* intensities = nullptr;
  size_t point_count = 0;
};

// Scan-data packet layout (offsets): 0 "TQ"; 2-3 format version 00 01; 4-5
// point count; 6-7 total length (40 + 4 * points + 4); 8-9 start angle;
// 10-11 end angle; 12-13 resolution; 14 block count; 15 block index; 16-17
// frame id; 18-21 timestamp; 22-23 rpm; 24-27 zero; 28-29 contaminated angle;
// 30 contaminated level; 31-39 zero; points (raw range BE16, intensity BE16);
// the 4-byte trailer kScanTrailer.
std::vector<uint8_t> encodeScanPacket(const ScanBlock& block);

std::string toHex(const std::vector<uint8_t>& bytes);

}  // namespace tavi_lidar_sim
