#pragma once

// The device manager's configuration file: sections of the TOML file are
// converted to JSON text and read by the JSON loaders of the configuration
// records.

#include <tavi_lidar/device_config.h>
#include <toml++/toml.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavi_lidar::detail {

// The node as JSON text, by the TOML library's JSON formatter.
std::string tomlNodeToJson(const toml::node& node);

// The keys the root of the manager's file may hold: the two sections and the
// network tuning keys that apply to the whole fleet.
std::vector<std::string_view> managerRootKeys();

// The fleet settings written at the top of the file (the FLEET network tuning
// keys), as a JSON object of the keys present; checked like the same keys of
// a network table, so a value out of range or of the wrong type throws
// std::runtime_error (with `file` named).
nlohmann::json fleetNetworkSettings(const toml::table& root, const std::string& file = {});

// The top-level "departure_period_ms" when present (see
// DeviceManager::setDeparturePeriod); a value out of range or not a number
// throws std::runtime_error (with `file` named).
std::optional<std::chrono::milliseconds> departurePeriodSetting(const toml::table& root,
                                                                const std::string& file = {});

// The configuration of one entry of the "device" table: its "name", its
// "model" and its "network" table (absent: the network defaults), through
// DeviceConfigBuilder. Throws nlohmann::json::parse_error when the entry's
// JSON text cannot be parsed, nlohmann::json::type_error for a missing or
// non-text "name" or "model" and for an entry that is not a table, and what
// the builder throws. With a file named, warnings and failures about a key
// give its place: `section` is the entry's key path ("device.<entry>").
// `fleet` (see fleetNetworkSettings) fills in the network keys that the
// entry's own table does not set.
std::shared_ptr<DeviceConfig> deviceConfigFromManagerEntry(const toml::node& entry,
                                                           const std::string& section = {},
                                                           const std::string& file = {},
                                                           const nlohmann::json& fleet = {});

}  // namespace tavi_lidar::detail
