#pragma once

// The scan-data packet of a single-line lidar and the points it carries.
//
//   offset  size  field (multi-byte fields big-endian)
//        0     2  magic "TQ"
//        2     4  not interpreted
//        6     2  total length: header, payload and trailer
//        8     2  start angle, 0.01 degree
//       10     2  end angle, 0.01 degree
//       12     2  angle resolution, 0.001 degree
//       14     1  not interpreted
//       15     1  block index, 1 for the first block of a revolution
//       16     2  frame id
//       18     4  timestamp
//       22     6  not interpreted
//       28     2  contaminated angle
//       30     1  contaminated level
//       31     9  not interpreted
//       40     n  payload: 4-byte points (raw range BE16, intensity BE16)
//   40 + n     4  trailer, not interpreted

#include <tavi_lidar/lidar_packet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavi_lidar::detail {

inline constexpr uint8_t kScanMagic0 = 'T';
inline constexpr uint8_t kScanMagic1 = 'Q';

namespace scan_offset {
inline constexpr size_t kTotalLength = 6;
inline constexpr size_t kStartAngle = 8;
inline constexpr size_t kEndAngle = 10;
inline constexpr size_t kAngleResolution = 12;
inline constexpr size_t kBlockIndex = 15;
inline constexpr size_t kFrameId = 16;
inline constexpr size_t kTimestamp = 18;
inline constexpr size_t kContaminatedAngle = 28;
inline constexpr size_t kContaminatedLevel = 30;
inline constexpr size_t kPayload = kScanHeaderSize;
}  // namespace scan_offset

inline constexpr size_t kScanTrailerSize = 4;
inline constexpr size_t kScanPacketOverhead = kScanHeaderSize + kScanTrailerSize;  // 44
inline constexpr size_t kMaxScanPacketSize = UINT16_MAX;  // the total-length field's range
inline constexpr size_t kScanPointSize = 4;               // raw range BE16 + intensity BE16
inline constexpr double kScanAngleUnit = 0.01;            // degrees per angle count
inline constexpr double kScanResolutionUnit = 0.001;      // degrees per resolution count

// The accumulation buffer of one revolution: room for 3601 whole points
// (3600 at 0.1 degree and the closing point at 360 degrees) and one spare
// byte.
inline constexpr size_t kScanAssemblyPoints = 3601;
inline constexpr size_t kScanAssemblyBufferSize = kScanAssemblyPoints * kScanPointSize + 1;
static_assert(kScanAssemblyBufferSize == 14405);

// The interpreted fields of a scan-data header, as counts on the wire.
struct ScanPacketHeader {
  uint16_t total_length = 0;
  uint16_t start_angle = 0;       // 0.01 degree
  uint16_t end_angle = 0;         // 0.01 degree
  uint16_t angle_resolution = 0;  // 0.001 degree
  uint8_t block_index = 0;
  uint16_t frame_id = 0;
  uint32_t timestamp = 0;
  uint16_t contaminated_angle = 0;
  uint8_t contaminated_level = 0;

  // The payload the total length declares: total length - 44, or 0 when the
  // total length is 43 or less.
  size_t payloadSize() const {
    return total_length >= kScanPacketOverhead ? total_length - kScanPacketOverhead : 0;
  }
};

// True when the first two bytes are the scan-data magic "TQ".
inline bool isScanPacket(const uint8_t* data, size_t size) {
  return size >= 2 && data[0] == kScanMagic0 && data[1] == kScanMagic1;
}

// The header of a received packet of `size` bytes. Throws
// LidarPacketParserError "Null data pointer" or "Packet size too small for
// header" (fewer than 40 bytes). Reads nothing past the header.
ScanPacketHeader parseScanPacketHeader(const uint8_t* data, size_t size);

// How many bytes a packet with this total length occupies in a byte stream:
// the total length, but never less than the header.
inline size_t scanPacketStreamLength(uint16_t total_length) {
  return std::max<size_t>(total_length, kScanHeaderSize);
}

// Decodes size / 4 whole points (1 to 3 trailing bytes are ignored) into the
// two arrays, resized to that count: range = raw range * 2, truncated to 16
// bits; intensity unchanged. Allocates only when an array grows.
void decodeScanPoints(const uint8_t* bytes, size_t size, std::vector<uint16_t>& ranges,
                      std::vector<uint16_t>& intensities);

}  // namespace tavi_lidar::detail
