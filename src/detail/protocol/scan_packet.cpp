/*
 * Turns received scan bytes into host values: one function copies the fixed header fields, still
 * as wire counts, and the other splits a payload into parallel range and intensity arrays. Neither
 * keeps state between calls.
 */
#include "detail/protocol/scan_packet.h"

#include "detail/byte_order.h"

namespace tavi_lidar::detail {

ScanPacketHeader parseScanPacketHeader(const uint8_t* data, size_t size) {
  if (data == nullptr) {
    throw LidarPacketParserError("Null data pointer");
  }
  // This bound covers each read below, since the last field sits at offset 30 of a 40-byte header.
  // The declared total length is not compared with size here.
  if (size < kScanHeaderSize) {
    throw LidarPacketParserError("Packet size too small for header");
  }
  const LidarPacket<LidarPacketType::SCAN_DATA> packet(data, size);
  const uint8_t* header = packet.header().data();
  ScanPacketHeader parsed;
  parsed.total_length = readBe16(header + scan_offset::kTotalLength);
  parsed.start_angle = readBe16(header + scan_offset::kStartAngle);
  parsed.end_angle = readBe16(header + scan_offset::kEndAngle);
  parsed.angle_resolution = readBe16(header + scan_offset::kAngleResolution);
  parsed.block_index = header[scan_offset::kBlockIndex];
  parsed.frame_id = readBe16(header + scan_offset::kFrameId);
  parsed.timestamp = readBe32(header + scan_offset::kTimestamp);
  parsed.contaminated_angle = readBe16(header + scan_offset::kContaminatedAngle);
  parsed.contaminated_level = header[scan_offset::kContaminatedLevel];
  return parsed;
}

void decodeScanPoints(const uint8_t* bytes, size_t size, std::vector<uint16_t>& ranges,
                      std::vector<uint16_t>& intensities) {
  const size_t count = size / kScanPointSize;
  ranges.resize(count);
  intensities.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* point = bytes + i * kScanPointSize;
    // Wire counts are doubled: raw 510 becomes 1020. The cast keeps the low 16 bits, so raw 40000
    // gives 80000 - 65536 = 14464.
    ranges[i] = static_cast<uint16_t>(readBe16(point) * 2u);
    intensities[i] = readBe16(point + 2);
  }
}

}  // namespace tavi_lidar::detail
