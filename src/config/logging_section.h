#pragma once

// Reading the [logging] table of a parsed configuration file into a
// LoggerConfig, for the file constructor and for a device file, which parses
// its file once for both sections.

#include <tavi_lidar/logger_config.h>
#include <toml++/toml.h>

#include <memory>
#include <string>

namespace tavi_lidar::detail {

class LoggerSectionReader {
 public:
  // Reads the root's "logging" into `config` (left alone when the root has
  // none); `configFilePath` names the file in warnings and errors. Throws
  // std::runtime_error like LoggerConfig(configFilePath).
  static void readSection(LoggerConfig& config, const toml::table& root,
                          const std::string& configFilePath);
  // A record at the defaults (log directory "./") with the root's logging
  // table read into it, as LoggerConfig(configFilePath) gives it.
  static std::shared_ptr<LoggerConfig> fromRoot(const toml::table& root,
                                                const std::string& configFilePath);
};

}  // namespace tavi_lidar::detail
