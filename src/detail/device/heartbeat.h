#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tavi_lidar::detail {

// The periodic heartbeat of a device: one probe (an identity read) per
// interval, counting consecutive failures and keeping the reachable flag.
//
// Threads: start() and stop() run on the owner's thread; the heartbeat runs
// on a thread of its own, which stop() (or the destructor) wakes and joins.
// reachable() may be read from any thread.
class Heartbeat {
 public:
  // Returns true when the lidar answered.
  using Probe = std::function<bool()>;

  Heartbeat() = default;
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Starts the thread: the first probe at once, then one per interval.
  void start(Probe probe, int32_t max_fail_allowed, int64_t interval_ms);
  // Ends the loop (cutting its pause short) and joins the thread.
  void stop();

  bool reachable() const { return reachable_.load(); }

 private:
  void run();

  Probe probe_;
  int32_t max_heartbeat_fail_allowed_ = 3;
  int32_t heartbeat_fail_count_ = 0;
  int64_t heartbeat_interval_ms_ = 1000;
  std::atomic<bool> reachable_{false};
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<std::thread> heartbeat_thread_;
};

}  // namespace tavi_lidar::detail
