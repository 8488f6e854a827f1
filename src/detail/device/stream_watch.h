#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "detail/device/counter_block.h"
#include "detail/device/device_parts.h"

namespace tavi_lidar::detail {

// Stream silence. A lidar that reboots between two heartbeats answers the
// next one as before, so no recovery runs, but it comes back with its stream
// off. With recovery on, the heartbeat thread watches the scan packets of a
// streaming single-line device and re-enables a stream that has gone silent
// while the lidar still answers, at most once per silence interval. It acts
// through the device's parts.
//
// Threads: look() on the heartbeat thread only; restarts() from any thread.
// A restart holds off the recovery (its mutex, tried), then takes the stream
// switch's lock, which a host's stop() takes too, so that a restart never
// turns the stream back on behind a stop.
class StreamWatch {
 public:
  // `silence_ms`: see streamSilenceInterval; `recovering` is held by a
  // recovery under way (which restores the stream itself).
  StreamWatch(std::string name, int64_t silence_ms, const DeviceParts& parts,
              std::mutex& recovering);

  // How often the heartbeat thread looks for `stream_silence_ms`.
  static std::chrono::milliseconds lookInterval(int64_t stream_silence_ms);

  void look();

  uint64_t restarts() const { return restarts_.load(std::memory_order_relaxed); }

 private:
  void restart(std::chrono::milliseconds silence);
  uint64_t scanPackets() const;

  std::string name_;
  int64_t silence_ms_;
  DeviceParts parts_;
  std::mutex& recovering_;
  uint64_t packets_ = 0;  // scan packets counted at the last change
  std::chrono::steady_clock::time_point since_{};
  std::atomic<uint64_t> restarts_{0};
};

// The scan packets among a receive path's counters, whatever became of them.
uint64_t scanPacketsIn(const ReceiveCounters::Values& counters);

}  // namespace tavi_lidar::detail
