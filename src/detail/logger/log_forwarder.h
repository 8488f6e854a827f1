#pragma once

#include <spdlog/details/log_msg.h>
#include <tavi_lidar/log_message.h>

#include <functional>
#include <mutex>

namespace tavi_lidar::detail {

// Hands records to the host callback. Shared between the Logger and its
// callback sink, so that a record still being written on another thread when
// the Logger goes away finds a valid (by then empty) callback. The mutex is
// held both while replacing and while calling the callback: once
// setCallback returns, the previous callback is never called again.
class LogForwarder {
 public:
  using Callback = std::function<void(const LogMessage&)>;

  void setCallback(const Callback& callback);
  // Nothing happens when no callback is set.
  void forward(const spdlog::details::log_msg& msg) const;

 private:
  mutable std::mutex mutex_;
  Callback log_callback_;
};

}  // namespace tavi_lidar::detail
