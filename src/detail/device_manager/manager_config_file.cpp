#include "detail/device_manager/manager_config_file.h"

#include <tavi_lidar/device_config_builder.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "config/json_config_reader.h"

namespace tavi_lidar::detail {

std::string tomlNodeToJson(const toml::node& node) {
  std::ostringstream text;
  text << toml::json_formatter{node};
  return text.str();
}

std::shared_ptr<DeviceConfig> deviceConfigFromManagerEntry(const toml::node& entry,
                                                           const std::string& section,
                                                           const std::string& file) {
  nlohmann::json json = nlohmann::json::parse(tomlNodeToJson(entry));
  {
    std::optional<config_detail::SettingsOriginScope> origin;
    if (!file.empty()) {
      origin.emplace(section, file);
    }
    config_detail::warnUnknownKeys(json, {"name", "model", "network"});
  }
  // The inserting index operator: a missing key reads as null, and a value
  // that is not an object throws the type error.
  const std::string name = json["name"].get<std::string>();
  const std::string model = json["model"].get<std::string>();
  const nlohmann::json network = json["network"];
  DeviceConfigBuilder builder;
  builder.setDeviceName(name).setType(model);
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
