#include <tavi_lidar/logger_config.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "config/config_parsers.h"
#include "config/json_config_reader.h"
#include "config/toml_config_file.h"
#include "detail/logger/plain_lines.h"

namespace tavi_lidar {

namespace {

// The keys of a logging section or settings text.
const std::vector<std::string_view>& loggingKeys() {
  static const std::vector<std::string_view> keys{
      "max_file_size",  "max_file_num",   "log_file_dir", "console_log_level",
      "file_log_level", "log_to_console", "log_to_file",  "console_stream"};
  return keys;
}

// A size of the logging section. A number below 0 or above the 32-bit
// unsigned range of the field is an error naming the key; otherwise the value
// is taken when it is an integer (or integral floating value) in the signed
// 32-bit range or a boolean, and any other value falls back.
uint32_t readLoggingSize(const toml::node_view<const toml::node>& logging, const char* key,
                         uint32_t fallback) {
  const toml::node* node = logging[key].node();
  if (node == nullptr) {
    return fallback;
  }
  const config_detail::IntegerRange range = config_detail::kUnsigned32Range;
  std::ostringstream outside;  // the value as written, when it is outside the range
  if (const auto* integer = node->as_integer()) {
    if (integer->get() < range.min || integer->get() > range.max) {
      outside << *integer;
    }
  } else if (const auto* floating = node->as_floating_point()) {
    if (floating->get() < static_cast<double>(range.min) ||
        floating->get() > static_cast<double>(range.max)) {
      outside << *floating;
    }
  }
  if (!outside.str().empty()) {
    config_detail::failConfig("Error parsing config file: " +
                              config_detail::describeOutOfRange(key, outside.str(), range) +
                              config_detail::SettingsOriginScope::describeKey(key));
  }
  return static_cast<uint32_t>(node->value_or(static_cast<int32_t>(fallback)));
}

}  // namespace

LoggerConfig::LoggerConfig() {
  std::array<char, 1024> cwd{};
  if (getcwd(cwd.data(), cwd.size()) == nullptr) {
    static constexpr const char* kMessage = "LoggerConfig: failed to get current directory";
    TAVI_PLAIN_LINE(spdlog::level::err, ERR, kMessage);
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
    TAVI_PLAIN_LINE(spdlog::level::err, ERR, "parsing config file: " + configFilePath + " failed");
    config_detail::failConfig("Error parsing config file: " +
                              config_detail::describeTomlError(error, configFilePath));
  }
  if (!root.contains("logging")) {
    return;
  }
  // Read from the TOML tree: a value of the wrong type takes the key's
  // fallback; a "logging" that is not a table gives every fallback.
  const config_detail::SettingsOriginScope origin("logging", configFilePath);
  const toml::node_view<const toml::node> logging = std::as_const(root)["logging"];
  if (const toml::table* table = logging.as_table()) {
    std::vector<std::string> keys;
    for (const auto& [key, node] : *table) {
      keys.emplace_back(key.str());
    }
    config_detail::warnUnknownKeys(keys, loggingKeys());
  }
  max_file_size_ = readLoggingSize(logging, "max_file_size", kDefaultMaxFileSize);
  max_file_num_ = readLoggingSize(logging, "max_file_num", kDefaultMaxFileNum);
  log_file_dir_ = logging["log_file_dir"].value_or(std::string("/tmp"));
  console_log_level_ = config_detail::parseLogLevelSetting(
      logging["console_log_level"].value_or(std::string("info")), "console_log_level");
  file_log_level_ = config_detail::parseLogLevelSetting(
      logging["file_log_level"].value_or(std::string("info")), "file_log_level");
  log_to_console_ = logging["log_to_console"].value_or(true);
  log_to_file_ = logging["log_to_file"].value_or(true);
  console_stream_ = config_detail::parseConsoleStreamSetting(
      logging["console_stream"].value_or(std::string("stdout")), "console_stream");
}

void LoggerConfig::loadFromJsonString(const std::string& json) {
  using config_detail::kUnsigned32Range;
  const nlohmann::json root = config_detail::parseJsonConfig(json);
  if (!root.is_object()) {
    return;
  }
  config_detail::warnUnknownKeys(root, loggingKeys());
  // Absent keys keep the field; a size outside the 32-bit unsigned range is an
  // error, never a wrapped value.
  max_file_size_ = static_cast<uint32_t>(
      config_detail::readNumber(root, "max_file_size", max_file_size_, kUnsigned32Range));
  max_file_num_ = static_cast<uint32_t>(
      config_detail::readNumber(root, "max_file_num", max_file_num_, kUnsigned32Range));
  log_file_dir_ = config_detail::readString(root, "log_file_dir", log_file_dir_);
  if (config_detail::findKey(root, "console_log_level")) {
    console_log_level_ = config_detail::parseLogLevelSetting(
        config_detail::readString(root, "console_log_level", {}), "console_log_level");
  }
  if (config_detail::findKey(root, "file_log_level")) {
    file_log_level_ = config_detail::parseLogLevelSetting(
        config_detail::readString(root, "file_log_level", {}), "file_log_level");
  }
  log_to_console_ = config_detail::readBoolean(root, "log_to_console", log_to_console_);
  log_to_file_ = config_detail::readBoolean(root, "log_to_file", log_to_file_);
  if (config_detail::findKey(root, "console_stream")) {
    console_stream_ = config_detail::parseConsoleStreamSetting(
        config_detail::readString(root, "console_stream", {}), "console_stream");
  }
}

}  // namespace tavi_lidar
