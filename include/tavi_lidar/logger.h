#pragma once

#include <tavi_lidar/export.h>
#include <tavi_lidar/log_message.h>
#include <tavi_lidar/logger_config.h>

#include <functional>
#include <memory>

namespace tavi_lidar {

namespace detail {
class LoggerImpl;
}  // namespace detail

// Builds the process-wide logger every part of the library writes to: up to
// three sinks (colour console on standard output, size-rotating files, host
// callback), each with its own level. Meant to exist once per process.
class TAVI_LIDAR_EXPORT Logger {
 public:
  // Installs the process-wide logger, replacing any earlier one. `config` may
  // be empty: console, file and callback at info, files in "./logs" rotating
  // at 10485760 bytes with 10 files kept. The log file is named
  // "tavi_lidar_<local time>.log". Throws what the logging library throws when
  // a sink cannot be built (for instance a log file that cannot be opened);
  // the earlier logger then stays installed.
  explicit Logger(std::shared_ptr<LoggerConfig> config);
  // Writes "Logger destroyed" to standard output and removes the process-wide
  // logger; the library's log calls do nothing from then on.
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Replaces the host callback; an empty function stops forwarding. The
  // callback runs on the thread that logs, one record at a time, for records
  // at or above the console level. It must not log itself. Once this call
  // returns, the previous callback is not called any more.
  void setLogCallback(const std::function<void(const LogMessage&)>& callback);

 private:
  std::unique_ptr<detail::LoggerImpl> impl_;
};

}  // namespace tavi_lidar
