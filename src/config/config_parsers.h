#pragma once

// Text forms of protocol, log level and model type as written in settings
// strings and configuration files. Unrecognised texts are not errors: they
// give UNKNOWN (INFO for levels) and the caller decides what that means.

#include <tavi_lidar/types.h>

#include <optional>
#include <string>

namespace tavi_lidar::config_detail {

// "udp"/"UDP", "tcp"/"TCP"; anything else, mixed case included, is UNKNOWN.
LidarProtocolType parseProtocolType(const std::string& text);

// The lower-case or upper-case level name ("warn" beside "warning", and
// "off"); anything else is INFO.
LogLevel parseLogLevel(const std::string& text);

// "single_line" or "multi_line" in any case; anything else is UNKNOWN.
LidarType parseLidarType(const std::string& text);

// "stdout" or "stderr"; anything else is STDOUT.
ConsoleStream parseConsoleStream(const std::string& text);

// The value a text names, or nothing when the parser above would fall back.
std::optional<LidarProtocolType> findProtocolType(const std::string& text);
std::optional<LogLevel> findLogLevel(const std::string& text);
std::optional<LidarType> findLidarType(const std::string& text);
std::optional<ConsoleStream> findConsoleStream(const std::string& text);

// The parsers for a text read from the settings key `key` of a JSON text or
// a configuration file: an unrecognised text gives the same fallback and one
// warning on standard error that names the text and the value used instead.
LidarProtocolType parseProtocolSetting(const std::string& text, const std::string& key);
LogLevel parseLogLevelSetting(const std::string& text, const std::string& key);
LidarType parseLidarTypeSetting(const std::string& text, const std::string& key);
ConsoleStream parseConsoleStreamSetting(const std::string& text, const std::string& key);
LidarTimeSource parseTimeSourceSetting(const std::string& text, const std::string& key);

}  // namespace tavi_lidar::config_detail
