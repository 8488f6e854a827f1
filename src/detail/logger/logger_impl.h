#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/details/registry.h>
#include <spdlog/sinks/sink.h>
#include <tavi_lidar/log_message.h>
#include <tavi_lidar/logger_config.h>

#include <atomic>
#include <functional>
#include <memory>

namespace tavi_lidar::detail {

class LogForwarder;

// The state behind Logger: the sinks it built and the host callback. The
// logger itself lives in the logging library's registry as the default logger.
class LoggerImpl {
 public:
  explicit LoggerImpl(std::shared_ptr<LoggerConfig> config);
  ~LoggerImpl();

  LoggerImpl(const LoggerImpl&) = delete;
  LoggerImpl& operator=(const LoggerImpl&) = delete;

  // Loggers built and not yet destroyed in this process, the host's included.
  static int liveLoggers();

  void setLogCallback(const std::function<void(const LogMessage&)>& callback);
  // One record to the host callback as a LogMessage; nothing without one.
  void logCallback(const spdlog::details::log_msg& msg) const;

 private:
  // Taken when the library loads: the registry is then built before, and so
  // destroyed after, Logger objects held by statics created later. Calls go
  // through the library's functions, which do not depend on the order in
  // which this library's statics are initialised.
  static spdlog::details::registry& registry_;
  static std::atomic<int> live_loggers_;

  std::shared_ptr<LogForwarder> forwarder_;
  std::shared_ptr<spdlog::sinks::sink> console_sink_;
  std::shared_ptr<spdlog::sinks::sink> file_sink_;
  std::shared_ptr<spdlog::sinks::sink> callback_sink_;
};

}  // namespace tavi_lidar::detail
