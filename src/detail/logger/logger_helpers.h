#pragma once

// Fixed settings and small conversions of the logging unit.

#include <spdlog/common.h>
#include <tavi_lidar/types.h>

#include <ctime>

namespace tavi_lidar {

// Log directory when the Logger is given no configuration.
inline constexpr const char* DEFAULT_LOG_FILE_DIR = "./logs";
// Line pattern of every sink: local time with milliseconds, level (coloured on
// the console), source file and line, message.
inline constexpr const char* DEFAULT_LOG_FILE_PATTERN =
    "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%g:%#] %v";

// The logging library's level for a settings level; info for unknown values.
spdlog::level::level_enum LogLevelToSpdlogLevel(LogLevel level);

// Local time of `time`, serialised because localtime is not reentrant; an
// all-zero std::tm when the conversion fails.
std::tm safeLocaltime(const std::time_t& time);

}  // namespace tavi_lidar
