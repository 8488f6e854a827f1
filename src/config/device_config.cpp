/*
 * Fills one device configuration from a TOML file, from JSON text or from values given directly.
 * Both text routes meet in applyDeviceEntry(): the file constructor converts each sub-table of
 * "device" to JSON and applies them in sorted order, and loadFromJsonString() applies its text as
 * a single entry. Entries are layered onto the same name, parameters and network, so several of
 * them still describe one device. Fields are written as they are read, with no rollback if a later
 * read throws.
 */
#include <tavi_lidar/device_config.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "config/config_keys.h"
#include "config/config_parsers.h"
#include "config/json_config_reader.h"
#include "config/logging_section.h"
#include "config/toml_config_file.h"

namespace tavi_lidar {

namespace {

// One device entry, already converted to JSON. Keys the entry lacks keep what
// earlier entries set. `section` is the entry's key path in the file `path`;
// an empty path names no file (JSON settings text).
void applyDeviceEntry(const nlohmann::json& entry, const std::string& section,
                      const std::string& path, std::string& name, DeviceParams& params,
                      std::shared_ptr<NetworkConfig>& network) {
  using config_detail::findKey;
  // Held in an optional at function level so that the scope, once set, lasts for all the reads
  // below and not just for the if block.
  std::optional<config_detail::SettingsOriginScope> origin;
  if (!path.empty()) {
    origin.emplace(section, path);
  }
  std::vector<std::string_view> known = config_detail::keyList(config_detail::kDeviceEntryKeys);
  // The connector keys are not read here; they are added so that "frame_id" and "mount" draw no
  // unknown-key warning.
  known.insert(known.end(), std::begin(config_detail::kConnectorEntryKeys),
               std::end(config_detail::kConnectorEntryKeys));
  config_detail::warnUnknownKeys(entry, known);
  name = config_detail::readString(entry, "name", name);
  // Tested for presence first, because parsing a missing text would replace an earlier entry's
  // type with UNKNOWN. A present but unrecognised text does replace it.
  if (findKey(entry, "type")) {
    params.type =
        config_detail::parseLidarTypeSetting(config_detail::readString(entry, "type", {}), "type");
  }
// Passing the current field as the default is what lets an absent key keep its value. The
// enable_heartbeat row, for example, becomes params.enable_heartbeat =
// readKey<KeyKind::BOOLEAN>(entry, "enable_heartbeat", params.enable_heartbeat).
#define TAVI_LIDAR_READ_PARAM(field, kind, description) \
  params.field = config_detail::readKey<config_detail::KeyKind::kind>(entry, #field, params.field);
  TAVI_LIDAR_DEVICE_PARAM_KEYS(TAVI_LIDAR_READ_PARAM)
#undef TAVI_LIDAR_READ_PARAM
  if (findKey(entry, "time_source")) {
    params.time_source = config_detail::parseTimeSourceSetting(
        config_detail::readString(entry, "time_source", {}), "time_source");
  }
  if (const auto* value = findKey(entry, "network")) {
    // Read through the JSON loader so that files and settings strings share
    // one vocabulary.
    std::optional<config_detail::SettingsOriginScope> network_origin;
    if (!path.empty()) {
      network_origin.emplace(section + ".network", path);
    }
    // The network is replaced, not merged: if one entry sets tcp_retry_first_ms and a later one
    // has a network table with only "ip", the retry setting is back at its default. Other holders
    // of the previous object do not see the change.
    network = std::make_shared<NetworkConfig>();
    network->loadFromJsonString(value->dump(2));
    params.protocol = network->getProtocolType();
  }
}

}  // namespace

void DeviceConfig::setHeartbeatTimeout(std::chrono::milliseconds timeout) {
  // Both limits are accepted. The check comes before the assignment, so a rejected value leaves
  // the old time-out in place.
  if (timeout.count() < kMinHeartbeatTimeoutMs || timeout.count() > kMaxHeartbeatTimeoutMs) {
    throw std::invalid_argument(
        "heartbeat_timeout_ms must be between " + std::to_string(kMinHeartbeatTimeoutMs) + " and " +
        std::to_string(kMaxHeartbeatTimeoutMs) + ", got " + std::to_string(timeout.count()));
  }
  params_.heartbeat_timeout_ms = timeout.count();
}

// The network and logger objects are shared with the caller, not copied. params_ is not updated
// from the network, so its protocol field keeps its default.
DeviceConfig::DeviceConfig(std::string name, std::shared_ptr<NetworkConfig> network,
                           std::shared_ptr<LoggerConfig> logger)
    : device_name_(std::move(name)),
      network_config_(std::move(network)),
      logger_config_(std::move(logger)) {}

DeviceConfig::DeviceConfig(std::string name, LidarType type, LidarProtocolType protocol)
    : device_name_(std::move(name)) {
  // The protocol goes only into params_; getProtocolType() does not look there but asks the
  // network configuration.
  params_.type = type;
  params_.protocol = protocol;
}

DeviceConfig::DeviceConfig(const std::string& configFilePath) {
  toml::table root;
  try {
    root = config_detail::parseTomlFile(configFilePath);
  } catch (const toml::parse_error& error) {
    config_detail::failConfig("Error parsing config file: " +
                              config_detail::describeTomlError(error, configFilePath));
  }

  {
    std::vector<std::string> keys;
    for (const auto& [key, node] : root) {
      keys.emplace_back(key.str());
    }
    // The enclosing block ends this root-level scope before the sections below open their own.
    const config_detail::SettingsOriginScope origin("", configFilePath);
    config_detail::warnUnknownKeys(keys,
                                   config_detail::keyList(config_detail::kDeviceFileRootKeys));
  }

  // Only sub-tables of "device" describe the device; an array of tables named
  // "device" is not read.
  if (const toml::table* devices = root["device"].as_table()) {
    std::vector<std::string> keys;
    for (const auto& [key, node] : *devices) {
      keys.emplace_back(key.str());
    }
    // For example, "lidar_10" sorts before "lidar_2", so where both set a key the value from
    // "lidar_2" stays.
    std::sort(keys.begin(), keys.end());  // byte-wise: later names overwrite earlier ones
    for (const auto& key : keys) {
      std::ostringstream text;
      text << toml::json_formatter{*devices->get(key)};
      const std::string section = "device." + config_detail::tomlKeyText(key);
      // Declared outside the block so that it outlives the parsing scope; applyDeviceEntry() opens
      // its own scope for the same section.
      nlohmann::json entry;
      {
        // A section of the file, bounded with it.
        const config_detail::SettingsOriginScope origin(section, configFilePath);
        entry = config_detail::parseJsonConfig(text.str());
      }
      // A plain value directly under "device", such as a number, is no device entry and is passed
      // over.
      if (!entry.is_object()) {
        continue;
      }
      applyDeviceEntry(entry, section, configFilePath, device_name_, params_, network_config_);
    }
  }

  if (root.contains("logging")) {
    logger_config_ = detail::LoggerSectionReader::fromRoot(root, configFilePath);
  }
}

// The text is one bare entry, without the "device" level of a file, and the logger is not touched.
// JSON that is not an object changes nothing.
void DeviceConfig::loadFromJsonString(const std::string& json) {
  const nlohmann::json entry = config_detail::parseJsonConfig(json);
  if (!entry.is_object()) {
    return;
  }
  applyDeviceEntry(entry, "", "", device_name_, params_, network_config_);
}

LidarProtocolType DeviceConfig::getProtocolType() const {
  if (!network_config_) {
    throw std::invalid_argument("DeviceConfig '" + device_name_ + "' has no network configuration");
  }
  return network_config_->getProtocolType();
}

}  // namespace tavi_lidar
