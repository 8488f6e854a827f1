#pragma once

#include <tavi_lidar/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "detail/device/lidar_clock.h"
#include "detail/device/scan_assembler.h"
#include "detail/frame/frame_times.h"

namespace tavi_lidar::detail {

// Gives each revolution its host times: the acquisition time of its first
// ray by the configured source, the receive times of its first and last
// packets and the measured period, and feeds the lidar's clock model with the
// revolution's first packet.
//
// A lidar sends each block once it has measured it: the first packet leaves
// one block's duration (period / block count) after the first ray, which is
// what the receive-time source takes off; the clock model maps a counter to
// the least-delay arrival of such a packet, so it takes the same off, and
// adds half a tick: the counter reads whole ticks.
// Acquisition times never go backwards and never lie after the revolution's
// first packet arrived (the HOST source aside, which is the hand-over time).
//
// Threads: stamp() on the transport's loop thread; status() from any thread.
class FrameStamper {
 public:
  struct Status {
    LidarTimeSource configured = LidarTimeSource::LIDAR_CLOCK;
    LidarTimeSource in_use = LidarTimeSource::LIDAR_CLOCK;  // of the last frame
    LidarClock::Status clock;
  };

  // Before the first revolution.
  void setSource(LidarTimeSource source);

  // The times of `revolution`, handed over at `handover_ns`.
  FrameTimes stamp(const ScanAssembler::Revolution& revolution, int64_t handover_ns);

  Status status() const;

 private:
  // The median of the recent intervals, 0 before the first.
  int64_t period() const;
  void notePeriod(int64_t interval_ns);

  LidarTimeSource source_ = LidarTimeSource::LIDAR_CLOCK;
  LidarClock clock_;
  // The previous revolution: frame id and the times its interval is told by.
  bool have_previous_ = false;
  uint16_t previous_frame_id_ = 0;
  int64_t previous_receive_ns_ = 0;
  std::optional<int64_t> previous_mapped_ns_;
  int64_t last_acquisition_ns_ = 0;
  static constexpr std::size_t kIntervals = 15;
  std::array<int64_t, kIntervals> intervals_{};
  std::size_t interval_count_ = 0;
  std::size_t interval_next_ = 0;

  mutable std::mutex status_mutex_;
  Status status_;  // guarded by status_mutex_
};

}  // namespace tavi_lidar::detail
