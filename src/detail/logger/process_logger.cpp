#include "detail/logger/process_logger.h"

#include <spdlog/details/registry.h>

#include <mutex>

#include "detail/logger/logger_impl.h"

namespace tavi_lidar::detail {

namespace {

struct ProcessLogger {
  std::mutex mutex;
  std::shared_ptr<Logger> logger;
};

ProcessLogger& instance() {
  // The Logger uses the logging library's registry when it is destroyed at
  // exit: the registry is made first so that it is destroyed after.
  static spdlog::details::registry& registry = spdlog::details::registry::instance();
  static ProcessLogger process;
  (void)registry;
  return process;
}

}  // namespace

std::shared_ptr<Logger> processLogger() {
  ProcessLogger& process = instance();
  std::lock_guard<std::mutex> lock(process.mutex);
  return process.logger;
}

void ensureProcessLogger(const std::shared_ptr<LoggerConfig>& config) {
  ProcessLogger& process = instance();
  std::lock_guard<std::mutex> lock(process.mutex);
  if (!process.logger) {
    process.logger = std::make_shared<Logger>(config);
  }
}

bool buildProcessLoggerIfNone(const std::shared_ptr<LoggerConfig>& config) {
  ProcessLogger& process = instance();
  std::lock_guard<std::mutex> lock(process.mutex);
  if (process.logger || LoggerImpl::liveLoggers() > 0) {
    return false;
  }
  process.logger = std::make_shared<Logger>(config);
  return true;
}

}  // namespace tavi_lidar::detail
