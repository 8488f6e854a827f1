#pragma once

// Logging of the library: every line goes to the process-wide default logger
// with its source location. The logger is looked up for each call, so a call
// made when no default logger exists (after the Logger was destroyed) does
// nothing instead of reaching a missing logger.

#include <spdlog/spdlog.h>

#define TAVI_LOG(level, ...)                                                                  \
  do {                                                                                        \
    if (auto tavi_log_logger_ = ::spdlog::default_logger()) {                                 \
      tavi_log_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, \
                            __VA_ARGS__);                                                     \
    }                                                                                         \
  } while (false)

#define TAVI_LOG_TRACE(...) TAVI_LOG(::spdlog::level::trace, __VA_ARGS__)
#define TAVI_LOG_DEBUG(...) TAVI_LOG(::spdlog::level::debug, __VA_ARGS__)
#define TAVI_LOG_INFO(...) TAVI_LOG(::spdlog::level::info, __VA_ARGS__)
#define TAVI_LOG_WARN(...) TAVI_LOG(::spdlog::level::warn, __VA_ARGS__)
#define TAVI_LOG_ERROR(...) TAVI_LOG(::spdlog::level::err, __VA_ARGS__)
#define TAVI_LOG_CRITICAL(...) TAVI_LOG(::spdlog::level::critical, __VA_ARGS__)
