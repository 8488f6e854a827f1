#pragma once

// The device manager's configuration file: sections of the TOML file are
// converted to JSON text and read by the JSON loaders of the configuration
// records.

#include <tavi_lidar/device_config.h>
#include <toml++/toml.h>

#include <memory>
#include <string>

namespace tavi_lidar::detail {

// The node as JSON text, by the TOML library's JSON formatter.
std::string tomlNodeToJson(const toml::node& node);

// The configuration of one entry of the "device" table: its "name", its
// "model" and its "network" table (absent: the network defaults), through
// DeviceConfigBuilder. Throws nlohmann::json::parse_error when the entry's
// JSON text cannot be parsed, nlohmann::json::type_error for a missing or
// non-text "name" or "model" and for an entry that is not a table, and what
// the builder throws. With a file named, warnings and failures about a key
// give its place: `section` is the entry's key path ("device.<entry>").
std::shared_ptr<DeviceConfig> deviceConfigFromManagerEntry(const toml::node& entry,
                                                           const std::string& section = {},
                                                           const std::string& file = {});

}  // namespace tavi_lidar::detail
