#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "detail/cache_line.h"
#include "detail/device/counter_block.h"
#include "detail/device/revolution_points.h"
#include "detail/frame/laser_scan_meta.h"
#include "detail/protocol/scan_packet.h"

namespace tavi_lidar::detail {

// Turns the scan-data packets of a single-line lidar into revolutions.
//
// Each packet's block is decoded as it arrives into the points of the
// revolution under way (RevolutionPoints), whose buffer the published frame
// adopts; the packet whose block index equals the block count completes the
// revolution. The byte count of the blocks taken is kept as if they were
// concatenated into one buffer of kScanAssemblyBufferSize bytes, which
// decides what fits. Blocks are concatenated in arrival order; by default their indices decide
// nothing beyond that (order, gaps and duplicates are only tallied, see below). The running start
// and end angles are the minimum and maximum over every packet since construction and are never
// reset.
//
// The assembler also keeps the tally of what each packet did (see Events):
// the blocks of the revolution under way, their order, and the gaps in the
// frame ids of consecutive revolutions. With complete revolutions only, a
// revolution is handed out only when it holds exactly one block of each index
// from 1 to the block count, in order; any other is dropped and its cause
// reported.
//
// Threads: add() and everything it touches belong to one thread (the
// transport's loop thread), except the block count, the complete-only switch
// and resyncFrameIds(), which any thread may use.
class ScanAssembler {
 public:
  // What one add() did, over the receive path's counters (the scan packet
  // and revolution rows); empty at the start of each call. A revolution that
  // add() hands out counts as published.
  using Events = CounterEvents<ReceiveCounter, 8>;

  // A completed revolution; valid until the next add().
  struct Revolution {
    uint16_t frame_id = 0;
    std::chrono::nanoseconds timestamp{0};  // the packet's count, unscaled
    // The revolution's first packet taken: its counter and block index; the
    // host's receive times (ns since the Unix epoch, 0 when unknown) of its
    // first and last packets; the block count it was closed with.
    uint32_t first_counter = 0;
    uint8_t first_block = 0;
    int64_t first_receive_ns = 0;
    int64_t last_receive_ns = 0;
    size_t block_count = 0;
    LaserScanMeta meta;
    // meta.scan_size ranges followed by as many intensities (uint16, host
    // order; read with memcpy), the layout of a scan frame, which may adopt
    // the buffer. Null when the revolution has no points.
    std::unique_ptr<uint8_t[]> points;

    // Copies of the two arrays.
    std::vector<uint16_t> ranges() const;
    std::vector<uint16_t> intensities() const;
  };

  // Takes one received scan-data packet. Returns the revolution it
  // completed, or nullptr. Throws LidarPacketParserError for a null pointer
  // or fewer than 40 bytes; a payload past the received bytes and one that
  // does not fit the buffer are logged and dropped.
  Revolution* add(const uint8_t* data, size_t length);
  // The same, reporting into `events` (reset first); `receive_ns` is the
  // packet's receive time (see Revolution).
  Revolution* add(const uint8_t* data, size_t length, Events& events, int64_t receive_ns = 0);

  // Off by default: revolutions complete by today's rule (the last block
  // index closes whatever was gathered).
  void setCompleteOnly(bool on) { complete_only_ = on; }
  // The next closed revolution starts a fresh frame-id sequence (no gap is
  // counted before it), e.g. when streaming is switched on again.
  void resyncFrameIds() { resync_frame_ids_ = true; }

  // 18, or 90 in work mode 3; 0 until set (a revolution's last block then
  // fails a fatal check).
  void setBlockCount(size_t block_count) { max_scan_block_size_ = block_count; }
  size_t blockCount() const { return max_scan_block_size_.load(); }

  // Bytes taken since the revolution under way began.
  size_t scanDataSize() const { return scan_data_size_; }

 private:
  // Drops the revolution under way: sets the byte count to 0. The points'
  // buffer is kept; what is valid in it is said by the count alone.
  void clearScanData();
  void noteBlock(uint8_t block_index);
  // Frame ids skipped between the previous closed revolution and this one.
  uint32_t countMissing(uint16_t frame_id);

  // Hot, two cache lines: what every packet reads or writes. The block
  // count, the complete-only switch and the resync flag are written by other
  // threads, but only when a stream is set up.
  alignas(kCacheLineSize) RevolutionPoints points_;
  size_t scan_data_size_ = 0;  // bytes taken since the revolution began
  // The revolution under way: blocks taken, indices seen, highest index,
  // and whether an index repeated or came after a higher one.
  size_t blocks_ = 0;
  std::bitset<256> seen_blocks_;
  double scan_start_angle_ = 360.0;
  double scan_end_angle_ = 0.0;
  std::atomic<size_t> max_scan_block_size_{0};
  uint8_t highest_block_ = 0;
  bool duplicated_ = false;
  bool out_of_order_ = false;
  std::atomic<bool> complete_only_{false};
  std::atomic<bool> resync_frame_ids_{true};
  uint16_t last_frame_id_ = 0;
  // Once per revolution: its first packet (see Revolution), and the
  // revolution handed out.
  uint8_t first_block_ = 0;
  uint32_t first_counter_ = 0;
  int64_t first_receive_ns_ = 0;
  Revolution revolution_;
};

}  // namespace tavi_lidar::detail
