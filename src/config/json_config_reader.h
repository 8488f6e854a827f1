#pragma once

// Reading settings from JSON text with the conversions every settings path
// shares, and the two diagnostics that both JSON loaders and the file loader
// give: written to standard error, then thrown as std::runtime_error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace tavi_lidar::config_detail {

// Writes `text` and a line end to standard error, then throws it.
[[noreturn]] void failConfig(const std::string& text);

// Parses the whole text as one strict JSON value (no comments). Any failure
// of the parser is reported as "Error parsing JSON config string: ...".
nlohmann::json parseJsonConfig(const std::string& text);

// Runs `read`, reporting a JSON type error as "Type error in JSON config: ...".
template <typename Read>
void readJsonFields(Read&& read) {
  try {
    std::forward<Read>(read)();
  } catch (const nlohmann::json::type_error& error) {
    failConfig(std::string("Type error in JSON config: ") + error.what());
  }
}

// A "number" key: integers keep their bits (callers narrow them and keep the
// low bits), floating values lose their fraction, booleans give 0 or 1; any
// other type is the JSON library's type error. A floating value that is not
// finite or lies beyond the 64-bit range has no integer form and is reported
// as a type error instead of being converted.
int64_t readNumber(const nlohmann::json& value);

// As readNumber, except that a boolean is a type error: a duration of "true"
// milliseconds is a mistake, not a value.
int64_t readDurationMs(const nlohmann::json& value);

// Strict reads: only a JSON boolean, only a JSON string.
bool readBoolean(const nlohmann::json& value);
std::string readString(const nlohmann::json& value);

// The value under `key` when `root` is an object that has it, otherwise null.
const nlohmann::json* findKey(const nlohmann::json& root, const char* key);

}  // namespace tavi_lidar::config_detail
