/*
 * Builds one revolution from shared lidar state and the synthetic scene, then turns it into
 * packets ready to send. Settings are copied under the state lock, and everything after that works
 * on the copy. The hook edits the rendered revolution before normalization, encoding and scan
 * faults, while the observer sees the normalized result.
 */
#include "revolution_builder.h"

#include <algorithm>

namespace tavi_lidar_sim::detail {

ScanBatch RevolutionBuilder::build(LidarState& state,
                                   std::chrono::steady_clock::duration since_start,
                                   int64_t first_ray_ns, const ClockConfig& clock) {
  Revolution revolution;
  RevolutionHook hook;
  RevolutionObserver observer;
  FaultConfig faults;
  state.locked([&](LidarState::Settings& s) {
    revolution.frame_id = s.next_frame_id++;
    revolution.first_block = s.start_block;
    // A requested start block shortens one revolution only; the next starts at block 1 again.
    s.start_block = 1;
    revolution.block_count = blockCountForWorkMode(s.store.workMode());
    // Clamped before narrowing: 70000 becomes 65535 instead of wrapping to 4464.
    revolution.rpm = static_cast<uint16_t>(std::min<uint32_t>(s.store.rpm(), 0xFFFF));
    hook = s.hook;
    observer = s.observer;
    faults = s.faults;
  });
  revolution.sequence = sequence_++;
  // The lidar's time runs fast by drift_ppm; its counter wraps at 2^32.
  const auto elapsed_ns = static_cast<long double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count());
  const long double lidar_ns =
      elapsed_ns * (1.0L + static_cast<long double>(clock.drift_ppm) * 1e-6L);
  // A tick of 0 counts as 1 ns to avoid dividing by zero. One second at 100 ppm drift and 1000 ns
  // ticks gives 1000100.
  const auto ticks = static_cast<uint64_t>(
      lidar_ns / static_cast<long double>(std::max<uint64_t>(clock.tick_ns, 1)));
  revolution.timestamp = static_cast<uint32_t>(clock.start + ticks);
  revolution.first_ray_ns = first_ray_ns;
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
  // The hook may have left unequal arrays or unusable block numbers, which encoding relies on.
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
      // At least 1, because 0 would mean unlimited writes.
      batch.max_write = std::max<size_t>(faults.tcp_split_bytes, 1);
    }
  }
  return batch;
}

}  // namespace tavi_lidar_sim::detail
