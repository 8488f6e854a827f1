#pragma once

// Parsing of configuration files with the TOML library, and the text that
// says what went wrong and where.

#include <toml++/toml.h>

#include <string>

namespace tavi_lidar::config_detail {

// The parsed file; throws toml::parse_error, also for a path that cannot be
// opened or read, that is a directory or another file that is not a regular
// file (a FIFO, a device; refused before reading), and for a file past the bounds of
// toml_input_bounds.h (too large, keys or nesting too deep).
toml::table parseTomlFile(const std::string& path);

// The parser's description followed by the place it names, for example
// "Expected '=' (at line 3, column 7 of 'device.toml')", or only the file when
// the parser gives no position (a file that cannot be opened).
std::string describeTomlError(const toml::parse_error& error, const std::string& path);

}  // namespace tavi_lidar::config_detail
