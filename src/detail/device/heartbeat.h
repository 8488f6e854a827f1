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
// reachable() may be read and noteExchange() called from any thread.
//
// What counts. Besides its own probes, every exchange of other threads that
// ends while the heartbeat runs counts (noteExchange): an answer as a
// success, a missing answer as a failure. A cycle after such an answer sends
// no probe; a cycle that finds another exchange under way sends none either
// and waits for that exchange's outcome, at most the probe's timeout. Only
// the heartbeat's own probes are logged and counted in misses().
//
// Transitions. Besides the reachable flag (false until the first answer),
// the heartbeat keeps a verdict that starts from what the owner says at
// start() and reports each change of it once, on the heartbeat thread,
// outside every lock: unreachable when the failures reach the allowed count,
// reachable at the next answer. The transition callback may perform exchanges
// (the heartbeat is paused meanwhile).
//
// Schedule. With the probe timeout at the exchange's full wait (the default)
// the pause after each cycle is the interval; with a shorter timeout a probe
// is due one interval after the previous one started.
//
// Periodic task. An owner may give the heartbeat thread one more job, run
// between probes at its own period (never during a probe or a transition),
// so that it shares the probes' exchanges without overlapping them.
class Heartbeat {
 public:
  enum class Outcome { kAnswered, kMissed, kBusy };  // kBusy: no probe sent
  using Probe = std::function<Outcome()>;
  using Transition = std::function<void(bool reachable, const std::string& reason)>;

  struct Settings {
    int32_t max_fail_allowed = 3;
    int64_t interval_ms = 1000;
    std::chrono::milliseconds timeout{3000};  // the probe's wait
    bool start_to_start = false;              // see Schedule
  };

  Heartbeat() = default;
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Starts the thread: the first probe at once, then one per interval,
  // reporting verdict changes from `initially_reachable` on.
  void start(Probe probe, const Settings& settings, bool initially_reachable,
             Transition transition);
  // Ends the loop (cutting its pause short) and joins the thread.
  void stop();
  // Runs `task` every `period` between probes, from the next start() on; an
  // empty task removes it. Call it while the thread is stopped.
  void setPeriodicTask(std::function<void()> task, std::chrono::milliseconds period);

  // An exchange of another thread ended, answered or not; nothing unless
  // running, and nothing on the heartbeat thread (its probes count
  // themselves).
  void noteExchange(bool answered);

  bool reachable() const { return reachable_.load(); }
  // True once the heartbeat has found the lidar away: the last verdict it
  // reported (or the one it started from) is unreachable. Kept after stop().
  bool foundAway() const;
  // Failed probes since construction.
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  // True on the heartbeat thread.
  bool isHeartbeatThread() const;

 private:
  void run();
  // One cycle's outcome: a host's answer, the probe's, or that of the
  // exchange under way.
  Outcome cycle();
  // Counts an outcome; the lock is held.
  void count(bool answered);
  // A verdict change is due; the lock is held.
  bool reportDue() const;
  // Reports a verdict change that is due.
  void reportIfDue();
  // The pause until `probe_at`, running the periodic task when it is due and
  // reporting verdict changes as they become due.
  void pause(std::chrono::steady_clock::time_point probe_at);
  void runTaskIfDue();

  Probe probe_;
  Transition transition_;
  Settings settings_;
  std::atomic<uint64_t> misses_{0};
  std::atomic<std::thread::id> thread_id_{};
  std::function<void()> task_;  // heartbeat thread only once started
  std::chrono::milliseconds task_period_{0};
  std::chrono::steady_clock::time_point next_task_at_{};
  std::atomic<bool> reachable_{false};
  std::atomic<bool> running_{false};
  // Under the mutex: the count, the verdict, what other threads noted.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int32_t fail_count_ = 0;
  bool reported_reachable_ = true;  // the verdict as last reported
  bool noted_answer_ = false;       // since the last cycle began
  uint64_t noted_outcomes_ = 0;
  std::shared_ptr<std::thread> heartbeat_thread_;
};

}  // namespace tavi_lidar::detail
