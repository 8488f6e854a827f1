#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "detail/device/counter_block.h"

namespace tavi_lidar::detail {

// Stream silence. A lidar that reboots between two heartbeats answers the
// next one as before, so no recovery runs, but it comes back with its stream
// off. With recovery on, the heartbeat thread watches the scan packets of a
// streaming single-line device and re-enables a stream that has gone silent
// while the lidar still answers, at most once per silence interval. It runs
// the device's operations through Steps and knows nothing else of the device.
//
// Threads: look() on the heartbeat thread only; restarts() from any thread.
// A restart holds off the recovery (Recovery::tryHold), then takes the
// device's stream switch, which a host's stop() takes too, so that a restart
// never turns the stream back on behind a stop.
class StreamWatch {
 public:
  struct Steps {
    std::function<uint64_t()> scanPackets;  // scan packets received so far
    // Streaming towards a lidar that answers; an unreachable one is the
    // recovery's business.
    std::function<bool()> watched;
    std::function<std::chrono::milliseconds()> silence;  // see streamSilenceInterval
    // Owns its lock unless a recovery runs (which restores the stream itself).
    std::function<std::unique_lock<std::mutex>()> holdRecovery;
    std::mutex* streamSwitch = nullptr;
    std::function<bool()> streamWanted;            // streaming, and no failed stop of the host's
    std::function<uint32_t()> speedRpm;            // 0 unknown
    std::function<bool(uint32_t)> writeScanSpeed;  // true when written
    std::function<bool()> start;                   // true when streaming is on
  };

  StreamWatch(std::string name, Steps steps);

  // How often the heartbeat thread looks for `stream_silence_ms`.
  static std::chrono::milliseconds lookInterval(int64_t stream_silence_ms);

  void look();

  uint64_t restarts() const { return restarts_.load(std::memory_order_relaxed); }

 private:
  void restart(std::chrono::milliseconds silence);

  std::string name_;
  Steps steps_;
  uint64_t packets_ = 0;  // scan packets counted at the last change
  std::chrono::steady_clock::time_point since_{};
  std::atomic<uint64_t> restarts_{0};
};

// The scan packets among a receive path's counters, whatever became of them.
uint64_t scanPacketsIn(const ReceiveCounters::Values& counters);

}  // namespace tavi_lidar::detail
