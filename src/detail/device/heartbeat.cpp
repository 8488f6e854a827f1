#include "detail/device/heartbeat.h"

#include "detail/log.h"

namespace tavi_lidar::detail {

Heartbeat::~Heartbeat() {
  stop();
}

void Heartbeat::start(Probe probe, int32_t max_fail_allowed, int64_t interval_ms) {
  stop();
  probe_ = std::move(probe);
  max_heartbeat_fail_allowed_ = max_fail_allowed;
  heartbeat_interval_ms_ = interval_ms;
  heartbeat_fail_count_ = 0;
  running_ = true;
  heartbeat_thread_ = std::make_shared<std::thread>(&Heartbeat::run, this);
}

void Heartbeat::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (heartbeat_thread_ && heartbeat_thread_->joinable()) {
    heartbeat_thread_->join();
  }
  heartbeat_thread_.reset();
}

void Heartbeat::run() {
  TAVI_LOG_INFO("Starting heartbeat thread");
  while (running_) {
    if (probe_()) {
      heartbeat_fail_count_ = 0;
    } else {
      ++heartbeat_fail_count_;
      TAVI_LOG_WARN("send heartbeat failed, fail count: {}", heartbeat_fail_count_);
    }
    if (max_heartbeat_fail_allowed_ > heartbeat_fail_count_) {
      reachable_ = true;
    } else {
      reachable_ = false;
      TAVI_LOG_ERROR("Device is not reachable");
    }
    if (heartbeat_interval_ms_ > 0) {
      // stop() wakes the pause early instead of waiting a whole interval.
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(heartbeat_interval_ms_),
                     [this] { return !running_.load(); });
    }
  }
}

}  // namespace tavi_lidar::detail
