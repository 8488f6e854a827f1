#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "detail/frame/laser_scan_meta.h"
#include "detail/protocol/scan_packet.h"

namespace tavi_lidar::detail {

// Turns the scan-data packets of a single-line lidar into revolutions.
//
// Each packet's block is appended to a fixed accumulation buffer; the packet
// whose block index equals the block count completes the revolution, which
// is decoded into ranges and intensities. Blocks are concatenated in arrival
// order: indices are not examined for order, gaps or duplicates. The running
// start and end angles are the minimum and maximum over every packet since
// construction and are never reset.
//
// Threads: add() and everything it touches belong to one thread (the
// transport's loop thread), except the block count, which any thread may set.
class ScanAssembler {
 public:
  // A completed revolution; valid until the next add().
  struct Revolution {
    uint16_t frame_id = 0;
    std::chrono::nanoseconds timestamp{0};  // the packet's count, unscaled
    LaserScanMeta meta;
    const std::vector<uint16_t>* ranges = nullptr;
    const std::vector<uint16_t>* intensities = nullptr;
  };

  // Takes one received scan-data packet. Returns the revolution it
  // completed, or nullptr. Throws LidarPacketParserError for a null pointer
  // or fewer than 40 bytes; a payload past the received bytes and one that
  // does not fit the buffer are logged and dropped.
  const Revolution* add(const uint8_t* data, size_t length);

  // 18, or 90 in work mode 3; 0 until set (a revolution's last block then
  // fails a fatal check).
  void setBlockCount(size_t block_count) { max_scan_block_size_ = block_count; }
  size_t blockCount() const { return max_scan_block_size_.load(); }

  // Decodes the buffer into the arrays (resized to the point count) and sets
  // the byte count to 0.
  void mergeScanData(std::vector<uint16_t>& ranges, std::vector<uint16_t>& intensities);
  // Sets the byte count to 0 and zeroes the buffer.
  void clearScanData();
  size_t scanDataSize() const { return scan_data_size_; }

 private:
  std::array<uint8_t, kScanAssemblyBufferSize> scan_data_buffer_{};
  size_t scan_data_size_ = 0;
  std::atomic<size_t> max_scan_block_size_{0};
  double scan_start_angle_ = 360.0;
  double scan_end_angle_ = 0.0;
  // Reused across revolutions, so that steady assembly allocates nothing.
  std::vector<uint16_t> ranges_;
  std::vector<uint16_t> intensities_;
  Revolution revolution_;
};

}  // namespace tavi_lidar::detail
