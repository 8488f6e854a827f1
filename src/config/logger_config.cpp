#include <tavi_lidar/logger_config.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <stdexcept>

#include "config/config_parsers.h"
#include "config/json_config_reader.h"
#include "config/toml_config_file.h"

namespace tavi_lidar {

LoggerConfig::LoggerConfig() {
  std::array<char, 1024> cwd{};
  if (getcwd(cwd.data(), cwd.size()) == nullptr) {
    static constexpr const char* kMessage = "LoggerConfig: failed to get current directory";
    std::cerr << kMessage << std::endl;
    throw std::runtime_error(kMessage);
  }
  // Joined as plain text: in "/" this gives "//logs".
  log_file_dir_ = std::string(cwd.data()) + "/logs";
}

LoggerConfig::LoggerConfig(unsigned int maxFileSize, unsigned int maxFileNum,
                           const std::string& logFileDir)
    : max_file_size_(maxFileSize), max_file_num_(maxFileNum), log_file_dir_(logFileDir) {}

LoggerConfig::LoggerConfig(const std::string& configFilePath) {
  toml::table root;
  try {
    root = config_detail::parseTomlFile(configFilePath);
  } catch (const toml::parse_error& error) {
    std::cerr << "parsing config file: " << configFilePath << " failed" << std::endl;
    config_detail::failConfig("Error parsing config file: " +
                              config_detail::describeTomlError(error, configFilePath));
  }
  if (!root.contains("logging")) {
    return;
  }
  // Read from the TOML tree: a value of the wrong type or out of range takes
  // the key's fallback; a "logging" that is not a table gives every fallback.
  const toml::node_view<const toml::node> logging = std::as_const(root)["logging"];
  // Sizes are read as signed 32-bit values; a negative one keeps its bit pattern.
  max_file_size_ = static_cast<uint32_t>(
      logging["max_file_size"].value_or(static_cast<int32_t>(kDefaultMaxFileSize)));
  max_file_num_ = static_cast<uint32_t>(
      logging["max_file_num"].value_or(static_cast<int32_t>(kDefaultMaxFileNum)));
  log_file_dir_ = logging["log_file_dir"].value_or(std::string("/tmp"));
  console_log_level_ =
      config_detail::parseLogLevel(logging["console_log_level"].value_or(std::string("info")));
  file_log_level_ =
      config_detail::parseLogLevel(logging["file_log_level"].value_or(std::string("info")));
  log_to_console_ = logging["log_to_console"].value_or(true);
  log_to_file_ = logging["log_to_file"].value_or(true);
}

void LoggerConfig::loadFromJsonString(const std::string& json) {
  using config_detail::findKey;
  const nlohmann::json root = config_detail::parseJsonConfig(json);
  if (!root.is_object()) {
    return;
  }
  config_detail::readJsonFields([&] {
    if (const auto* value = findKey(root, "max_file_size")) {
      max_file_size_ = static_cast<uint32_t>(config_detail::readNumber(*value));
    }
    if (const auto* value = findKey(root, "max_file_num")) {
      max_file_num_ = static_cast<uint32_t>(config_detail::readNumber(*value));
    }
    if (const auto* value = findKey(root, "log_file_dir")) {
      log_file_dir_ = config_detail::readString(*value);
    }
    if (const auto* value = findKey(root, "console_log_level")) {
      console_log_level_ = config_detail::parseLogLevel(config_detail::readString(*value));
    }
    if (const auto* value = findKey(root, "file_log_level")) {
      file_log_level_ = config_detail::parseLogLevel(config_detail::readString(*value));
    }
    if (const auto* value = findKey(root, "log_to_console")) {
      log_to_console_ = config_detail::readBoolean(*value);
    }
    if (const auto* value = findKey(root, "log_to_file")) {
      log_to_file_ = config_detail::readBoolean(*value);
    }
  });
}

}  // namespace tavi_lidar
