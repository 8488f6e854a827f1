#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavi_lidar::detail {

// The periodic heartbeat of a device: one probe (an identity read) per
// interval, counting consecutive failures and keeping the reachable flag.
//
// Threads: start() and stop() run on the owner's thread; the heartbeat runs
// on a thread of its own, which stop() (or the destructor) wakes and joins.
// reachable() may be read from any thread.
//
// Transitions. Besides the reachable flag (false until the first answer),
// the heartbeat keeps a verdict that starts from what the owner says at
// start() and reports each change of it once, on the heartbeat thread,
// outside every lock: unreachable when the failures reach the allowed count,
// reachable at the next answer. The transition callback may perform exchanges
// (the heartbeat is paused meanwhile).
//
// Periodic task. An owner may give the heartbeat thread one more job, run
// between probes at its own period (never during a probe or a transition),
// so that it shares the probes' exchanges without overlapping them.
class Heartbeat {
 public:
  // Returns true when the lidar answered.
  using Probe = std::function<bool()>;
  using Transition = std::function<void(bool reachable, const std::string& reason)>;

  Heartbeat() = default;
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Starts the thread: the first probe at once, then one per interval.
  void start(Probe probe, int32_t max_fail_allowed, int64_t interval_ms);
  // The same, reporting verdict changes from `initially_reachable` on.
  void start(Probe probe, int32_t max_fail_allowed, int64_t interval_ms, bool initially_reachable,
             Transition transition);
  // Ends the loop (cutting its pause short) and joins the thread.
  void stop();
  // Runs `task` every `period` between probes, from the next start() on; an
  // empty task removes it. Call it while the thread is stopped.
  void setPeriodicTask(std::function<void()> task, std::chrono::milliseconds period);

  bool reachable() const { return reachable_.load(); }
  // Failed probes since construction.
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  // True on the heartbeat thread.
  bool isHeartbeatThread() const;

 private:
  void run();
  // The pause between two probes, running the periodic task when it is due.
  void pause();
  void runTaskIfDue();

  Probe probe_;
  Transition transition_;
  bool verdict_reachable_ = true;  // heartbeat thread only
  std::atomic<uint64_t> misses_{0};
  std::atomic<std::thread::id> thread_id_{};
  int32_t max_heartbeat_fail_allowed_ = 3;
  int32_t heartbeat_fail_count_ = 0;
  int64_t heartbeat_interval_ms_ = 1000;
  std::function<void()> task_;  // heartbeat thread only once started
  std::chrono::milliseconds task_period_{0};
  std::chrono::steady_clock::time_point next_task_at_{};
  std::atomic<bool> reachable_{false};
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<std::thread> heartbeat_thread_;
};

}  // namespace tavi_lidar::detail
