#pragma once

// The Logger the library builds for the process on its own: by the first
// device manager, or from the [logging] section of a device file when no
// Logger exists yet. Kept until the process ends.

#include <tavi_lidar/logger.h>
#include <tavi_lidar/logger_config.h>

#include <memory>

namespace tavi_lidar::detail {

// The library's own Logger, or empty.
std::shared_ptr<Logger> processLogger();

// Builds the library's own Logger from `config` unless it has one already.
void ensureProcessLogger(const std::shared_ptr<LoggerConfig>& config);

// Builds the library's own Logger from `config` only when no Logger at all
// exists in the process (neither the library's nor one of the host's).
// Returns whether it was built.
bool buildProcessLoggerIfNone(const std::shared_ptr<LoggerConfig>& config);

}  // namespace tavi_lidar::detail
