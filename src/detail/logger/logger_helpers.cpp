/*
 * Translates settings levels to spdlog levels through a switch, and copies the C library's shared
 * local-time result into a value the caller owns.
 */
#include "detail/logger/logger_helpers.h"

#include <mutex>

namespace tavi_lidar {

spdlog::level::level_enum LogLevelToSpdlogLevel(LogLevel level) {
  switch (level) {
    case LogLevel::INFO:
      return spdlog::level::info;
    case LogLevel::WARNING:
      return spdlog::level::warn;
    case LogLevel::ERROR:
      return spdlog::level::err;
    case LogLevel::TRACE:
      return spdlog::level::trace;
    case LogLevel::DEBUG:
      return spdlog::level::debug;
    case LogLevel::CRITICAL:
      return spdlog::level::critical;
    case LogLevel::OFF:
      return spdlog::level::off;
  }
  // Reached only by a value outside the cases above, such as an integer cast to LogLevel.
  return spdlog::level::info;
}

std::tm safeLocaltime(const std::time_t& time) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const std::tm* local = std::localtime(&time);
  // The copy is made before the lock is released, because local points to static storage that the
  // next call overwrites.
  return local != nullptr ? *local : std::tm{};
}

}  // namespace tavi_lidar
