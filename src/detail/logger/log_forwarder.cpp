#include "detail/logger/log_forwarder.h"

#include <utility>

namespace tavi_lidar::detail {

void LogForwarder::setCallback(const Callback& callback) {
  Callback previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(log_callback_, callback);
  }
  // The old callback is destroyed outside the lock: its captures may log.
}

void LogForwarder::forward(const spdlog::details::log_msg& msg) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!log_callback_) {
    return;
  }
  LogMessage message;
  message.level = static_cast<int32_t>(msg.level);
  message.message.assign(msg.payload.data(), msg.payload.size());
  log_callback_(message);
}

}  // namespace tavi_lidar::detail
