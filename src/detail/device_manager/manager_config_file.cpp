#include "detail/device_manager/manager_config_file.h"

#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/device_manager.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "config/config_keys.h"
#include "config/config_parsers.h"
#include "config/json_config_reader.h"

namespace tavi_lidar::detail {

std::string tomlNodeToJson(const toml::node& node) {
  std::ostringstream text;
  text << toml::json_formatter{node};
  return text.str();
}

std::vector<std::string_view> managerRootKeys() {
  std::vector<std::string_view> keys = config_detail::keyList(config_detail::kDeviceFileRootKeys);
#define TAVI_LIDAR_FLEET_KEY(key, min, max, getter, setter, scope, description)         \
  if (config_detail::NetworkKeyScope::scope == config_detail::NetworkKeyScope::FLEET) { \
    keys.emplace_back(#key);                                                            \
  }
  TAVI_LIDAR_NETWORK_TUNING_KEYS(TAVI_LIDAR_FLEET_KEY)
#undef TAVI_LIDAR_FLEET_KEY
  return keys;
}

nlohmann::json fleetNetworkSettings(const toml::table& root, const std::string& file) {
  toml::table picked;
  for (const std::string_view key : managerRootKeys()) {
    if (const toml::node* node = root.get(key);
        node != nullptr && key != "device" && key != "logging") {
      picked.insert(key, *node);
    }
  }
  if (picked.empty()) {
    return nlohmann::json::object();
  }
  nlohmann::json settings = nlohmann::json::parse(tomlNodeToJson(picked));
  std::optional<config_detail::SettingsOriginScope> origin;
  if (!file.empty()) {
    origin.emplace("", file);
  }
  // Each checked as the network loader checks it, in the loader's order.
#define TAVI_LIDAR_CHECK_FLEET_KEY(key, min, max, getter, setter, scope, description) \
  config_detail::readNumber(settings, #key, 0,                                        \
                            {static_cast<int64_t>(min), static_cast<int64_t>(max)});
  TAVI_LIDAR_NETWORK_TUNING_KEYS(TAVI_LIDAR_CHECK_FLEET_KEY)
#undef TAVI_LIDAR_CHECK_FLEET_KEY
  return settings;
}

std::optional<std::chrono::milliseconds> departurePeriodSetting(const toml::table& root,
                                                                const std::string& file) {
  constexpr const char* kKey = "departure_period_ms";
  const toml::node* node = root.get(kKey);
  if (node == nullptr) {
    return std::nullopt;
  }
  toml::table picked;
  picked.insert(kKey, *node);
  std::optional<config_detail::SettingsOriginScope> origin;
  if (!file.empty()) {
    origin.emplace("", file);
  }
  return std::chrono::milliseconds(config_detail::readNumber(
      nlohmann::json::parse(tomlNodeToJson(picked)), kKey, 0,
      {DeviceManager::kMinDeparturePeriod.count(), DeviceManager::kMaxDeparturePeriod.count()}));
}

std::shared_ptr<DeviceConfig> deviceConfigFromManagerEntry(const toml::node& entry,
                                                           const std::string& section,
                                                           const std::string& file,
                                                           const nlohmann::json& fleet) {
  nlohmann::json json = nlohmann::json::parse(tomlNodeToJson(entry));
  {
    std::optional<config_detail::SettingsOriginScope> origin;
    if (!file.empty()) {
      origin.emplace(section, file);
    }
    std::vector<std::string_view> known = config_detail::keyList(config_detail::kManagerEntryKeys);
    known.insert(known.end(), std::begin(config_detail::kConnectorEntryKeys),
                 std::end(config_detail::kConnectorEntryKeys));
    config_detail::warnUnknownKeys(json, known);
  }
  std::optional<LidarTimeSource> time_source;
  if (json.contains("time_source")) {
    std::optional<config_detail::SettingsOriginScope> origin;
    if (!file.empty()) {
      origin.emplace(section, file);
    }
    time_source = config_detail::parseTimeSourceSetting(
        config_detail::readString(json, "time_source", {}), "time_source");
  }
  // The inserting index operator: a missing key reads as null, and a value
  // that is not an object throws the type error.
  const std::string name = json["name"].get<std::string>();
  const std::string model = json["model"].get<std::string>();
  nlohmann::json network = json["network"];
  // The device's own keys win over the fleet's.
  if (fleet.is_object() && !fleet.empty() && (network.is_null() || network.is_object())) {
    if (network.is_null()) {
      network = nlohmann::json::object();
    }
    for (const auto& [key, value] : fleet.items()) {
      if (!network.contains(key)) {
        network[key] = value;
      }
    }
  }
  DeviceConfigBuilder builder;
  builder.setDeviceName(name).setType(model);
  if (time_source) {
    builder.setTimeSource(*time_source);
  }
  {
    std::optional<config_detail::SettingsOriginScope> origin;
    if (!file.empty()) {
      origin.emplace(section + ".network", file);
    }
    builder.setNetworkConfigJsonString(network.dump(2));
  }
  return builder.build();
}

}  // namespace tavi_lidar::detail
