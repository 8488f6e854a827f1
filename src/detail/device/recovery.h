#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tavi_lidar::detail {

// The recovery of a device whose lidar answers again (or whose TCP connection
// was re-established): the handshake and identity reads are repeated and the
// stream is restored as the host left it. It runs the device's operations
// through Steps and knows nothing else of the device.
//
// Threads: recover() on the heartbeat thread or the reconnection worker, one
// at a time (the heartbeat and a reconnection may both ask); tryHold() from
// the stream watch; recoveries() from any thread.
class Recovery {
 public:
  // The device's operations a recovery repeats.
  struct Steps {
    std::function<bool()> handshake;               // the connection initiation; true when answered
    std::function<void()> reloadIdentity;          // identity reads and the work mode's block count
    std::function<bool(uint32_t)> writeScanSpeed;  // true when written
    std::function<bool()> start;                   // true when streaming is on
    std::function<void()> stop;
    std::function<bool()> streaming;
    std::function<void()> endFailFast;  // command exchanges run normally again
  };

  Recovery(std::string name, Steps steps);

  // Repeats the handshake and identity reads; with `resume_streaming`
  // restores the scan speed (`speed_rpm`, 0 unknown) and the stream,
  // otherwise switches off a stream the host stopped meanwhile. True when
  // every step succeeded (counted in recoveries()).
  bool recover(const std::atomic<bool>& resume_streaming, const std::atomic<uint32_t>& speed_rpm);

  // Holds off recover() while the returned lock is owned; does not own it
  // while a recovery runs (which restores the stream itself).
  std::unique_lock<std::mutex> tryHold() { return {mutex_, std::try_to_lock}; }

  uint64_t recoveries() const { return recoveries_.load(std::memory_order_relaxed); }

 private:
  std::string name_;
  Steps steps_;
  std::mutex mutex_;  // held by recover()
  std::atomic<uint64_t> recoveries_{0};
};

}  // namespace tavi_lidar::detail
