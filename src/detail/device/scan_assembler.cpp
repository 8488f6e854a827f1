#include "detail/device/scan_assembler.h"

#include <tavi_lidar/check.h>

#include <algorithm>
#include <cstring>

#include "detail/log.h"

namespace tavi_lidar::detail {

namespace {
// Frame-id distances from here up are taken as a restart, not as a gap.
constexpr uint16_t kFrameIdRestart = 0x8000;
}  // namespace

ScanAssembler::Revolution* ScanAssembler::add(const uint8_t* data, size_t length) {
  Events events;
  return add(data, length, events);
}

ScanAssembler::Revolution* ScanAssembler::add(const uint8_t* data, size_t length, Events& events,
                                              int64_t receive_ns) {
  events.clear();
  if (data == nullptr || length < kScanHeaderSize) {
    events.add(ReceiveCounter::scan_packets_too_small);
  }
  const ScanPacketHeader header = parseScanPacketHeader(data, length);
  const size_t payload_size = header.payloadSize();

  // The length field is trusted only as far as the bytes that arrived.
  if (scan_offset::kPayload + payload_size > length) {
    TAVI_LOG_ERROR("Scan data payload size {} exceeds the {} received bytes", payload_size, length);
    events.add(ReceiveCounter::scan_packets_past_received);
    return nullptr;
  }

  scan_start_angle_ = std::min(scan_start_angle_, header.start_angle * kScanAngleUnit);
  scan_end_angle_ = std::max(scan_end_angle_, header.end_angle * kScanAngleUnit);

  if (header.block_index == 1) {
    clearScanData();
  }

  // The wording of the two fit-check lines and of the five overflow lines
  // below is the library's established log output, which hosts match on: it
  // calls the assembly buffer (kScanAssemblyBufferSize bytes, now the
  // revolution's points) "scan_data_buffer_" and "scan data buffer".
  if (scan_data_size_ + payload_size > kScanAssemblyBufferSize) {
    TAVI_LOG_ERROR("scan_data_size {} + payload_size {} > sizeof(scan_data_buffer_)",
                   scan_data_size_, payload_size);
    TAVI_LOG_ERROR("block_index: {}", header.block_index);
    events.add(ReceiveCounter::scan_packets_overflow);
  } else {
    if (scan_data_size_ == 0) {
      // Expect every block of the revolution to carry as many points as its
      // first, so that a steady stream lays its points out once.
      points_.begin(payload_size / kScanPointSize * max_scan_block_size_.load());
      first_counter_ = header.timestamp;
      first_block_ = header.block_index;
      first_receive_ns_ = receive_ns;
    }
    points_.append(data + scan_offset::kPayload, payload_size);
    events.add(ReceiveCounter::scan_packets_accepted);
    noteBlock(header.block_index);
  }

  const size_t previous_size = scan_data_size_;
  scan_data_size_ += payload_size;
  if (scan_data_size_ > kScanAssemblyBufferSize) {
    TAVI_LOG_ERROR("Payload size: {}", payload_size);
    TAVI_LOG_ERROR("Buffer size: {}", scan_data_size_);
    TAVI_LOG_ERROR("Prev scan data size: {}", previous_size);
    TAVI_LOG_ERROR("Scan data buffer overflow");
    TAVI_LOG_ERROR("Clearing scan data buffer");
    clearScanData();
    events.add(ReceiveCounter::revolutions_overflowed);
    return nullptr;
  }

  // Always configured before streaming can start: an invariant, not input.
  const size_t block_count = max_scan_block_size_.load();
  if (block_count == 0) {
    LogFatal(__FILE__, __LINE__, "Check failed: max_scan_block_size_ > 0");
  }
  if (header.block_index != block_count) {
    return nullptr;
  }

  const uint32_t missing = countMissing(header.frame_id);
  if (missing != 0) {
    events.add(ReceiveCounter::revolutions_missing, missing);
  }
  if (complete_only_.load(std::memory_order_relaxed)) {
    ReceiveCounter dropped = ReceiveCounter::kCount;
    if (duplicated_) {
      dropped = ReceiveCounter::revolutions_dropped_duplicated;
    } else if (out_of_order_) {
      dropped = ReceiveCounter::revolutions_dropped_out_of_order;
    } else if (blocks_ != block_count) {
      dropped = ReceiveCounter::revolutions_dropped_incomplete;
    }
    if (dropped != ReceiveCounter::kCount) {
      events.add(dropped);
      clearScanData();
      return nullptr;
    }
  }
  events.add(ReceiveCounter::revolutions_published);
  if (blocks_ < block_count) {
    events.add(ReceiveCounter::revolutions_incomplete);
  }

  revolution_.frame_id = header.frame_id;
  revolution_.timestamp = std::chrono::nanoseconds(header.timestamp);
  revolution_.first_counter = first_counter_;
  revolution_.first_block = first_block_;
  revolution_.first_receive_ns = first_receive_ns_;
  revolution_.last_receive_ns = receive_ns;
  revolution_.block_count = block_count;
  revolution_.meta = LaserScanMeta{};
  revolution_.meta.start_angle = scan_start_angle_;
  revolution_.meta.end_angle = scan_end_angle_;
  revolution_.meta.angle_resolution = header.angle_resolution * kScanResolutionUnit;
  revolution_.meta.contaminated_angle = static_cast<double>(header.contaminated_angle);
  revolution_.meta.contaminated_level = header.contaminated_level;
  revolution_.meta.scan_size = points_.count();
  revolution_.points = points_.release();
  // Cleared before the revolution is published, so that a failing frame
  // callback leaves a fresh accumulation behind.
  clearScanData();
  return &revolution_;
}

std::vector<uint16_t> ScanAssembler::Revolution::ranges() const {
  std::vector<uint16_t> values(meta.scan_size);
  // points may be null when there are no points, and memcpy must not be given a null pointer even
  // for zero bytes. With points present, the buffer must not have been moved out yet.
  if (!values.empty()) {
    std::memcpy(values.data(), points.get(), values.size() * sizeof(uint16_t));
  }
  return values;
}

std::vector<uint16_t> ScanAssembler::Revolution::intensities() const {
  std::vector<uint16_t> values(meta.scan_size);
  if (!values.empty()) {
    // The intensities start right after the ranges: with a scan_size of 3, the ranges take bytes 0
    // to 5 and the intensities bytes 6 to 11.
    std::memcpy(values.data(), points.get() + values.size() * sizeof(uint16_t),
                values.size() * sizeof(uint16_t));
  }
  return values;
}

void ScanAssembler::clearScanData() {
  points_.reset();
  scan_data_size_ = 0;
  blocks_ = 0;
  seen_blocks_.reset();
  highest_block_ = 0;
  duplicated_ = false;
  out_of_order_ = false;
}

// Classifies a block by the indices seen before it. After 1, 3 a further 3 is a duplicate and a 2
// is out of order, while the skipped 2 itself sets neither flag and shows up only in blocks_.
// Index 0 counts as out of order because indices start at 1.
void ScanAssembler::noteBlock(uint8_t block_index) {
  ++blocks_;
  if (seen_blocks_[block_index]) {
    duplicated_ = true;
  } else if (block_index < highest_block_ || block_index == 0) {
    out_of_order_ = true;
  }
  seen_blocks_[block_index] = true;
  highest_block_ = std::max(highest_block_, block_index);
}

uint32_t ScanAssembler::countMissing(uint16_t frame_id) {
  const uint16_t previous = last_frame_id_;
  last_frame_id_ = frame_id;
  // The flag is consumed by one closed revolution, whose id was already stored above and so
  // becomes the base for the next distance.
  if (resync_frame_ids_.exchange(false, std::memory_order_relaxed)) {
    return 0;
  }
  // The subtraction is done in int; the cast brings it back modulo 65536, so a wrapped id still
  // gives a short distance. From 65534 to 1 the distance is 3 and 2 frames are missing. From 100
  // back to 5 it is 65441, which counts as a restart.
  const auto distance = static_cast<uint16_t>(frame_id - previous);
  if (distance == 0 || distance >= kFrameIdRestart) {
    return 0;
  }
  return distance - 1U;
}

}  // namespace tavi_lidar::detail
