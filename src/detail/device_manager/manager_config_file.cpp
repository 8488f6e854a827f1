#include "detail/device_manager/manager_config_file.h"

#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/device_manager.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "config/config_parsers.h"
#include "config/json_config_reader.h"

namespace tavi_lidar::detail {

std::string tomlNodeToJson(const toml::node& node) {
  std::ostringstream text;
  text << toml::json_formatter{node};
  return text.str();
}

nlohmann::json fleetNetworkSettings(const toml::table& root, const std::string& file) {
  toml::table picked;
  for (const char* key : {"transport_threads", "receive_pool_bytes", "receive_batch_us"}) {
    if (const toml::node* node = root.get(key)) {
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
  NetworkConfig check;
  check.loadFromJsonString(settings.dump());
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
    config_detail::warnUnknownKeys(json, {"name", "model", "network", "time_source"});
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
