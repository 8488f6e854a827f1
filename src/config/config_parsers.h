#pragma once

// Text forms of protocol, log level and model type as written in settings
// strings and configuration files. Unrecognised texts are not errors: they
// give UNKNOWN (INFO for levels) and the caller decides what that means.

#include <tavi_lidar/types.h>

#include <string>

namespace tavi_lidar::config_detail {

// "udp"/"UDP", "tcp"/"TCP"; anything else, mixed case included, is UNKNOWN.
LidarProtocolType parseProtocolType(const std::string& text);

// The lower-case or upper-case level name; anything else is INFO.
LogLevel parseLogLevel(const std::string& text);

// "single_line" or "multi_line" in any case; anything else is UNKNOWN.
LidarType parseLidarType(const std::string& text);

}  // namespace tavi_lidar::config_detail
