/*
 * Probes on a thread of its own and turns the results into a reachable flag and, where a
 * transition callback is given, into reported changes. Each round of run() probes, counts, judges,
 * reports and then pauses; the pause is where the periodic task gets its turn. Clearing the
 * running flag ends both the pause and the loop.
 */
#include "detail/device/heartbeat.h"

#include <algorithm>

#include "detail/log.h"

namespace tavi_lidar::detail {

Heartbeat::~Heartbeat() {
  stop();
}

void Heartbeat::start(Probe probe, int32_t max_fail_allowed, int64_t interval_ms) {
  start(std::move(probe), max_fail_allowed, interval_ms, true, {});
}

void Heartbeat::start(Probe probe, int32_t max_fail_allowed, int64_t interval_ms,
                      bool initially_reachable, Transition transition) {
  stop();
  // The old thread is joined by now and the new one not yet made, so these fields are written
  // without a lock.
  probe_ = std::move(probe);
  transition_ = std::move(transition);
  verdict_reachable_ = initially_reachable;
  max_heartbeat_fail_allowed_ = max_fail_allowed;
  heartbeat_interval_ms_ = interval_ms;
  heartbeat_fail_count_ = 0;
  next_task_at_ = std::chrono::steady_clock::now() + task_period_;
  running_ = true;
  heartbeat_thread_ = std::make_shared<std::thread>(&Heartbeat::run, this);
}

void Heartbeat::stop() {
  {
    // Clearing the flag under the mutex keeps the notification from falling between the pause's
    // check and its wait, which would cost the rest of that wait.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (heartbeat_thread_ && heartbeat_thread_->joinable()) {
    heartbeat_thread_->join();
  }
  heartbeat_thread_.reset();
  thread_id_ = std::thread::id();
}

void Heartbeat::setPeriodicTask(std::function<void()> task, std::chrono::milliseconds period) {
  task_ = std::move(task);
  task_period_ = period;
}

bool Heartbeat::isHeartbeatThread() const {
  return thread_id_.load() == std::this_thread::get_id();
}

void Heartbeat::run() {
  thread_id_ = std::this_thread::get_id();
  TAVI_LOG_INFO("Starting heartbeat thread");
  while (running_) {
    const bool answered = probe_();
    if (answered) {
      heartbeat_fail_count_ = 0;
    } else {
      ++heartbeat_fail_count_;
      misses_.fetch_add(1, std::memory_order_relaxed);
      TAVI_LOG_WARN("send heartbeat failed, fail count: {}", heartbeat_fail_count_);
    }
    // With 3 allowed, counts 1 and 2 still give true and 3 gives false; one answer resets the
    // count.
    if (max_heartbeat_fail_allowed_ > heartbeat_fail_count_) {
      reachable_ = true;
    } else {
      reachable_ = false;
      TAVI_LOG_ERROR("Device is not reachable");
    }
    if (transition_) {
      // Unreachable only once the allowed failures are used up; reachable
      // again at the first answer.
      if (verdict_reachable_ && !reachable_) {
        verdict_reachable_ = false;
        transition_(false,
                    fmt::format("no answer to {} consecutive heartbeats", heartbeat_fail_count_));
      } else if (!verdict_reachable_ && reachable_) {
        verdict_reachable_ = true;
        transition_(true, "the lidar answered the heartbeat");
      }
    }
    pause();
  }
}

void Heartbeat::pause() {
  if (heartbeat_interval_ms_ <= 0) {
    runTaskIfDue();
    return;
  }
  // Counted from the end of the probe and its transition, so a slow probe pushes the next one
  // back.
  const auto probe_at =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(heartbeat_interval_ms_);
  for (;;) {
    {
      // stop() wakes the pause early instead of waiting a whole interval.
      std::unique_lock<std::mutex> lock(mutex_);
      const auto until = task_ ? std::min(probe_at, next_task_at_) : probe_at;
      if (wake_.wait_until(lock, until, [this] { return !running_.load(); })) {
        return;
      }
    }
    runTaskIfDue();
    if (std::chrono::steady_clock::now() >= probe_at) {
      return;
    }
  }
}

void Heartbeat::runTaskIfDue() {
  if (!task_ || !running_ || std::chrono::steady_clock::now() < next_task_at_) {
    return;
  }
  task_();
  // Taken after the task returns, so even a slow task leaves a full period before its next run.
  next_task_at_ = std::chrono::steady_clock::now() + task_period_;
}

}  // namespace tavi_lidar::detail
