#pragma once

#include <cstdint>
#include <string>

namespace tavi_lidar {

// One log record as handed to a host log callback.
struct LogMessage {
  // The logging library's numbering: 0 trace, 1 debug, 2 info, 3 warning,
  // 4 error, 5 critical (not the LogLevel values of the settings).
  int32_t level = 0;
  // The message text only, without time, level or source prefix.
  std::string message;
};

}  // namespace tavi_lidar
