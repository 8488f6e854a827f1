/*
 * Produces the packets of one revolution in stages: settings are copied under the state lock, the
 * scene fills ranges and intensities, and the result is normalized, encoded and passed through the
 * fault sequencer. The hook runs before normalization and the observer after it, so the observer
 * gets the values about to be encoded, without packet faults.
 */
#include "revolution_builder.h"

#include <algorithm>

namespace tavi_lidar_sim::detail {

ScanBatch RevolutionBuilder::build(LidarState& state,
                                   std::chrono::steady_clock::duration since_start) {
  Revolution revolution;
  RevolutionHook hook;
  RevolutionObserver observer;
  FaultConfig faults;
  state.locked([&](LidarState::Settings& s) {
    revolution.frame_id = s.next_frame_id++;
    revolution.first_block = s.start_block;
    // A chosen start block holds for one revolution; the next begins at block 1 again.
    s.start_block = 1;
    revolution.block_count = blockCountForWorkMode(s.store.workMode());
    revolution.rpm = static_cast<uint16_t>(std::min<uint32_t>(s.store.rpm(), 0xFFFF));
    hook = s.hook;
    observer = s.observer;
    faults = s.faults;
  });
  revolution.sequence = sequence_++;
  // The 32-bit microsecond count wraps to 0 after about 71.6 minutes.
  revolution.timestamp = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_start).count());
  // A slowly wandering smudge on the window.
  revolution.contaminated_angle = static_cast<uint16_t>((revolution.frame_id * 100u) % 36000u);
  revolution.contaminated_level = static_cast<uint8_t>(revolution.frame_id % 8u);
  scene_.render(std::chrono::duration<double>(since_start).count(), revolution.sequence,
                revolution.raw_ranges, revolution.intensities);
  // Hook and observer run without the state lock: they may call the
  // simulator's public methods.
  if (hook) {
    hook(revolution);
  }
  // The hook may have changed array lengths or block numbers, and the encoder relies on both being
  // consistent.
  normalizeRevolution(revolution);
  if (observer) {
    observer(revolution);
  }
  ScanBatch batch;
  batch.packets =
      sequencer_.apply(encodeRevolution(revolution), revolution.first_block, faults, batch.dropped);
  if (transport_ == Transport::kTcp && faults.tcp_scan_writes != TcpScanWrites::kPerPacket) {
    batch.concatenate = true;
    if (faults.tcp_scan_writes == TcpScanWrites::kSplit) {
      // Raised to at least 1, because 0 would mean as many bytes as fit.
      batch.max_write = std::max<size_t>(faults.tcp_split_bytes, 1);
    }
  }
  return batch;
}

}  // namespace tavi_lidar_sim::detail
