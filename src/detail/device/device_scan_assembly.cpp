// Scan assembly: scan-data packets of a single-line lidar become revolutions.
//
// Packet: "TQ" | 4 | total length (BE16, at 6) | start angle 0.01° (8) |
// end angle 0.01° (10) | resolution 0.001° (12) | 1 | block index (15) |
// frame id (16) | timestamp BE32 (18) | 6 | contaminated angle (28) |
// contaminated level (30) | 9 | payload of 4-byte points (40) | 4-byte trailer.
#include <tavi_lidar/check.h>
#include <tavi_lidar/lidar_packet.h>

#include <algorithm>

#include "detail/byte_order.h"
#include "detail/device/device_impl.h"
#include "detail/log.h"

namespace tavi_lidar::detail {
namespace {

constexpr size_t kScanTrailerSize = 4;
constexpr size_t kScanOverhead = kScanHeaderSize + kScanTrailerSize;  // 44
constexpr size_t kPointSize = 4;                                      // range BE16 + intensity BE16

// Decodes whole 4-byte points; 1 to 3 trailing bytes are ignored. The range is
// doubled and truncated to 16 bits.
void decodePoints(const uint8_t* bytes, size_t size, std::vector<uint16_t>& ranges,
                  std::vector<uint16_t>& intensities) {
  const size_t count = size / kPointSize;
  ranges.resize(count);
  intensities.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* point = bytes + i * kPointSize;
    ranges[i] = static_cast<uint16_t>(readBe16(point) * 2u);
    intensities[i] = readBe16(point + 2);
  }
}

}  // namespace

void DeviceImpl::onPointCloudDataReceived(uint8_t const* /*data*/, size_t /*length*/) {}

void DeviceImpl::onScanDataReceived(uint8_t const* data, size_t length) {
  if (!streaming_) {
    return;
  }
  if (type_ != LidarType::SINGLE_LINE) {
    TAVI_LOG_ERROR("Only model TQ410 is supported scan data");
    return;
  }
  if (data == nullptr) {
    throw LidarPacketParserError("Null data pointer");
  }
  if (length < kScanHeaderSize) {
    throw LidarPacketParserError("Packet size too small for header");
  }

  const LidarPacket<LidarPacketType::SCAN_DATA> packet(data, length);
  const uint8_t* header = packet.header().data();
  const uint16_t total_length = readBe16(header + 6);
  const uint16_t start_angle = readBe16(header + 8);
  const uint16_t end_angle = readBe16(header + 10);
  const uint16_t angle_resolution = readBe16(header + 12);
  const uint8_t block_index = header[15];
  const uint16_t frame_id = readBe16(header + 16);
  const uint32_t timestamp = readBe32(header + 18);
  const uint16_t contaminated_angle = readBe16(header + 28);
  const uint8_t contaminated_level = header[30];
  const size_t payload_size = total_length > kScanOverhead - 1 ? total_length - kScanOverhead : 0;

  // The length field is trusted only as far as the bytes that arrived.
  if (kScanHeaderSize + payload_size > length) {
    TAVI_LOG_ERROR("Scan data payload size {} exceeds the {} received bytes", payload_size, length);
    return;
  }

  scan_start_angle_ = std::min(scan_start_angle_, start_angle * 0.01);
  scan_end_angle_ = std::max(scan_end_angle_, end_angle * 0.01);

  if (block_index == 1) {
    clearScanData();
  }

  if (scan_data_size_ + payload_size > kScanDataBufferSize) {
    TAVI_LOG_ERROR("scan_data_size {} + payload_size {} > sizeof(scan_data_buffer_)",
                   scan_data_size_, payload_size);
    TAVI_LOG_ERROR("block_index: {}", block_index);
  } else {
    std::copy_n(data + kScanHeaderSize, payload_size, scan_data_buffer_.begin() + scan_data_size_);
  }

  const size_t previous_size = scan_data_size_;
  scan_data_size_ += payload_size;
  if (scan_data_size_ > kScanDataBufferSize) {
    TAVI_LOG_ERROR("Payload size: {}", payload_size);
    TAVI_LOG_ERROR("Buffer size: {}", scan_data_size_);
    TAVI_LOG_ERROR("Prev scan data size: {}", previous_size);
    TAVI_LOG_ERROR("Scan data buffer overflow");
    TAVI_LOG_ERROR("Clearing scan data buffer");
    clearScanData();
    return;
  }

  // Always configured before streaming can start: an invariant, not input.
  const size_t block_count = max_scan_block_size_.load();
  if (block_count == 0) {
    LogFatal(__FILE__, __LINE__, "Check failed: max_scan_block_size_ > 0");
  }
  if (block_index != block_count) {
    return;
  }

  LaserScanMeta meta;
  meta.start_angle = scan_start_angle_;
  meta.end_angle = scan_end_angle_;
  meta.angle_resolution = angle_resolution * 0.001;
  meta.contaminated_angle = static_cast<double>(contaminated_angle);
  meta.contaminated_level = contaminated_level;
  mergeScanData(scan_ranges_, scan_intensities_);
  meta.scan_size = scan_ranges_.size();
  // The accumulated bytes are cleared before publishing so that a throwing
  // callback leaves a fresh accumulation behind.
  clearScanData();
  publishScanFrame(frame_id, std::chrono::nanoseconds(timestamp), meta, scan_ranges_,
                   scan_intensities_);
}

void DeviceImpl::mergeScanData(std::vector<uint16_t>& ranges, std::vector<uint16_t>& intensities) {
  decodePoints(scan_data_buffer_.data(), scan_data_size_, ranges, intensities);
  scan_data_size_ = 0;
}

void DeviceImpl::extractScanData(const std::vector<uint8_t>& payload, std::vector<uint16_t>& ranges,
                                 std::vector<uint16_t>& intensities) {
  decodePoints(payload.data(), payload.size(), ranges, intensities);
}

void DeviceImpl::clearScanData() {
  scan_data_buffer_.fill(0);
  scan_data_size_ = 0;
}

}  // namespace tavi_lidar::detail
