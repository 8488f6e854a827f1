/*
 * Probes a device from a thread of its own, turns answers and misses into a failure count, and
 * reports a changed verdict through a callback. start() launches run(), which repeats cycle(),
 * reportIfDue() and pause() until stop() clears running_ and joins. Other threads add their
 * outcomes through noteExchange(), which shares the count with cycle() under the mutex and wakes a
 * pause or a busy wait. The probe, the callback and the periodic task run with the mutex released.
 */
#include "detail/device/heartbeat.h"

#include <algorithm>

#include "detail/log.h"

namespace tavi_lidar::detail {

Heartbeat::~Heartbeat() {
  stop();
}

void Heartbeat::start(Probe probe, const Settings& settings, bool initially_reachable,
                      Transition transition) {
  // The old thread must be joined before the callbacks and settings change, because it reads them
  // without the lock.
  stop();
  probe_ = std::move(probe);
  transition_ = std::move(transition);
  settings_ = settings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reported_reachable_ = initially_reachable;
    fail_count_ = 0;
    noted_answer_ = false;
  }
  next_task_at_ = std::chrono::steady_clock::now() + task_period_;
  running_ = true;
  heartbeat_thread_ = std::make_shared<std::thread>(&Heartbeat::run, this);
}

void Heartbeat::stop() {
  {
    // Cleared under the lock, so that a waiter cannot test the flag, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (heartbeat_thread_ && heartbeat_thread_->joinable()) {
    heartbeat_thread_->join();
  }
  heartbeat_thread_.reset();
  // The system may reuse the id of a joined thread, and its new holder must not pass for the
  // heartbeat.
  thread_id_ = std::thread::id();
}

void Heartbeat::setPeriodicTask(std::function<void()> task, std::chrono::milliseconds period) {
  task_ = std::move(task);
  task_period_ = period;
}

bool Heartbeat::isHeartbeatThread() const {
  return thread_id_.load() == std::this_thread::get_id();
}

bool Heartbeat::foundAway() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transition_ && !reported_reachable_;
}

void Heartbeat::noteExchange(bool answered) {
  if (!running_ || isHeartbeatThread()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      return;
    }
    noted_answer_ = noted_answer_ || answered;
    ++noted_outcomes_;
    count(answered);
  }
  wake_.notify_all();
}

void Heartbeat::count(bool answered) {
  fail_count_ = answered ? 0 : fail_count_ + 1;
  // With 3 allowed, failures 1 and 2 keep the device reachable; the third makes 3 > 3 false.
  reachable_ = settings_.max_fail_allowed > fail_count_;
}

bool Heartbeat::reportDue() const {
  return transition_ && reported_reachable_ != reachable_.load();
}

void Heartbeat::run() {
  thread_id_ = std::this_thread::get_id();
  TAVI_LOG_INFO("Starting heartbeat thread");
  while (running_) {
    const auto started = std::chrono::steady_clock::now();
    cycle();
    reportIfDue();
    if (settings_.interval_ms <= 0) {
      runTaskIfDue();
      continue;
    }
    // With an interval of 1000 ms and a cycle of 300 ms, the next probe is due 1000 ms after this
    // cycle started, or 1300 ms without start_to_start.
    const auto base = settings_.start_to_start ? started : std::chrono::steady_clock::now();
    pause(base + std::chrono::milliseconds(settings_.interval_ms));
  }
}

Heartbeat::Outcome Heartbeat::cycle() {
  const auto started = std::chrono::steady_clock::now();
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (noted_answer_) {
      // The lidar answered another exchange since the last cycle.
      noted_answer_ = false;
      return Outcome::kAnswered;
    }
    // Taken before the probe, so an outcome noted while the probe returns kBusy already differs
    // and ends the wait below at once.
    seen = noted_outcomes_;
  }
  const Outcome outcome = probe_();
  std::unique_lock<std::mutex> lock(mutex_);
  if (outcome == Outcome::kBusy) {
    // Another exchange is under way: its outcome is this cycle's, and no
    // answer within the probe's timeout is a failure.
    if (wake_.wait_until(lock, started + settings_.timeout,
                         [&] { return !running_.load() || noted_outcomes_ != seen; }) ||
        !running_) {
      // noteExchange() has already counted this outcome; a flag left set would make the next cycle
      // skip its probe.
      noted_answer_ = false;
      return Outcome::kBusy;
    }
    count(false);
    return Outcome::kMissed;
  }
  count(outcome == Outcome::kAnswered);
  const int32_t fail_count = fail_count_;
  lock.unlock();
  if (outcome == Outcome::kMissed) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    TAVI_LOG_WARN("send heartbeat failed, fail count: {}", fail_count);
  }
  if (!reachable_) {
    TAVI_LOG_ERROR("Device is not reachable");
  }
  return outcome;
}

void Heartbeat::reportIfDue() {
  bool reachable = false;
  int32_t fail_count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reportDue()) {
      return;
    }
    reachable = reachable_.load();
    reported_reachable_ = reachable;
    fail_count = fail_count_;
  }
  // Unreachable only once the allowed failures are used up; reachable again
  // at the first answer.
  if (reachable) {
    transition_(true, "the lidar answered the heartbeat");
  } else {
    transition_(false, fmt::format("no answer to {} consecutive heartbeats", fail_count));
  }
}

void Heartbeat::pause(std::chrono::steady_clock::time_point probe_at) {
  for (;;) {
    {
      // stop() wakes the pause early instead of waiting a whole interval; a
      // verdict change noted from another thread is reported at once.
      std::unique_lock<std::mutex> lock(mutex_);
      const auto until = task_ ? std::min(probe_at, next_task_at_) : probe_at;
      wake_.wait_until(lock, until, [this] { return !running_.load() || reportDue(); });
      if (!running_) {
        return;
      }
    }
    reportIfDue();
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
  // Measured from the end of the task, so a slow one builds no backlog: with a period of 500 ms
  // and a run of 200 ms, starts are at least 700 ms apart.
  next_task_at_ = std::chrono::steady_clock::now() + task_period_;
}

}  // namespace tavi_lidar::detail
