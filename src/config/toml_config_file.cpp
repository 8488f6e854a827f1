#include "config/toml_config_file.h"

#include <filesystem>
#include <memory>
#include <system_error>

namespace tavi_lidar::config_detail {

toml::table parseTomlFile(const std::string& path) {
  // A directory opens as a stream that reads nothing, which the parser would
  // take for an empty file.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw toml::parse_error("Path is a directory, not a file", toml::source_position{},
                            std::make_shared<const std::string>(path));
  }
  return toml::parse_file(path);
}

std::string describeTomlError(const toml::parse_error& error, const std::string& path) {
  const toml::source_region& source = error.source();
  const std::string file = source.path ? *source.path : path;
  std::string text(error.description());
  if (source.begin.line > 0) {
    text += " (at line " + std::to_string(source.begin.line) + ", column " +
            std::to_string(source.begin.column) + " of '" + file + "')";
  } else {
    text += " (in '" + file + "')";
  }
  return text;
}

}  // namespace tavi_lidar::config_detail
