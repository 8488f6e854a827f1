#include <tavi_lidar/logger_config.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "config/config_keys.h"
#include "config/config_parsers.h"
#include "config/json_config_reader.h"
#include "config/logging_section.h"
#include "config/toml_config_file.h"
#include "detail/logger/plain_lines.h"

namespace tavi_lidar {

namespace {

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

enum class LoggingKind { SIZE, TEXT, LEVEL, BOOLEAN, STREAM };

// One key of a file's logging table by its kind; `current` when the key is
// absent or its value is not accepted.
template <LoggingKind kind, typename T>
T readTomlLogging(const toml::node_view<const toml::node>& logging, const char* key, T current) {
  if constexpr (kind == LoggingKind::SIZE) {
    return readLoggingSize(logging, key, current);
  } else if constexpr (kind == LoggingKind::TEXT || kind == LoggingKind::BOOLEAN) {
    return logging[key].value_or(current);
  } else if constexpr (kind == LoggingKind::LEVEL) {
    const std::optional<std::string> text = logging[key].template value<std::string>();
    return text ? config_detail::parseLogLevelSetting(*text, key) : current;
  } else {
    const std::optional<std::string> text = logging[key].template value<std::string>();
    return text ? config_detail::parseConsoleStreamSetting(*text, key) : current;
  }
}

// One key of logging JSON text by its kind; `current` when the key is absent.
template <LoggingKind kind, typename T>
T readJsonLogging(const nlohmann::json& root, const char* key, T current) {
  if constexpr (kind == LoggingKind::SIZE) {
    return static_cast<uint32_t>(
        config_detail::readNumber(root, key, current, config_detail::kUnsigned32Range));
  } else if constexpr (kind == LoggingKind::TEXT) {
    return config_detail::readString(root, key, current);
  } else if constexpr (kind == LoggingKind::BOOLEAN) {
    return config_detail::readBoolean(root, key, current);
  } else if constexpr (kind == LoggingKind::LEVEL) {
    return config_detail::findKey(root, key)
               ? config_detail::parseLogLevelSetting(config_detail::readString(root, key, {}), key)
               : current;
  } else {
    return config_detail::findKey(root, key) ? config_detail::parseConsoleStreamSetting(
                                                   config_detail::readString(root, key, {}), key)
                                             : current;
  }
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
  detail::LoggerSectionReader::readSection(*this, root, configFilePath);
}

void LoggerConfig::loadFromJsonString(const std::string& json) {
  const nlohmann::json root = config_detail::parseJsonConfig(json);
  if (!root.is_object()) {
    return;
  }
  config_detail::warnUnknownKeys(root, config_detail::keyList(config_detail::kLoggingKeys));
  // Absent keys keep the field; a size outside the 32-bit unsigned range is an
  // error, never a wrapped value.
#define TAVI_LIDAR_READ_LOGGING(key, kind, getter, description) \
  key##_ = readJsonLogging<LoggingKind::kind>(root, #key, key##_);
  TAVI_LIDAR_LOGGING_KEYS(TAVI_LIDAR_READ_LOGGING)
#undef TAVI_LIDAR_READ_LOGGING
}

namespace detail {

void LoggerSectionReader::readSection(LoggerConfig& config, const toml::table& root,
                                      const std::string& configFilePath) {
  if (!root.contains("logging")) {
    return;
  }
  // Read from the TOML tree: a value of the wrong type keeps the record's
  // default; a "logging" that is not a table keeps every default.
  const config_detail::SettingsOriginScope origin("logging", configFilePath);
  const toml::node_view<const toml::node> logging = root["logging"];
  if (const toml::table* table = logging.as_table()) {
    std::vector<std::string> keys;
    for (const auto& [key, node] : *table) {
      keys.emplace_back(key.str());
    }
    config_detail::warnUnknownKeys(keys, config_detail::keyList(config_detail::kLoggingKeys));
  }
  config.log_file_dir_ = config_detail::kLoggingSectionLogDir;
#define TAVI_LIDAR_READ_LOGGING(key, kind, getter, description) \
  config.key##_ = readTomlLogging<LoggingKind::kind>(logging, #key, config.key##_);
  TAVI_LIDAR_LOGGING_KEYS(TAVI_LIDAR_READ_LOGGING)
#undef TAVI_LIDAR_READ_LOGGING
}

std::shared_ptr<LoggerConfig> LoggerSectionReader::fromRoot(const toml::table& root,
                                                            const std::string& configFilePath) {
  std::shared_ptr<LoggerConfig> config(new LoggerConfig(LoggerConfig::AtDefaults{}));
  readSection(*config, root, configFilePath);
  return config;
}

}  // namespace detail

}  // namespace tavi_lidar
