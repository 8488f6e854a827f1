#pragma once

// Reading settings from JSON text with the conversions every settings path
// shares, and the diagnostics that both JSON loaders and the file loader give:
// failures are written to standard error, then thrown as std::runtime_error;
// warnings are only written.

#include <tavi_lidar/device_config.h>

#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavi_lidar::config_detail {

// Writes `text` and a line end to standard error, then throws it.
[[noreturn]] void failConfig(const std::string& text);

// Bounds of JSON settings text, as for configuration files: text given in
// code larger than kMaxJsonTextBytes, and any text whose arrays and objects
// nest deeper than kMaxJsonNesting, is refused before it is parsed. Real
// settings are a few hundred bytes and two or three levels deep.
inline constexpr size_t kMaxJsonTextBytes = size_t{1024} * 1024;
inline constexpr const char* kJsonTextTooLarge = "text is larger than 1 MiB";
inline constexpr size_t kMaxJsonNesting = 128;

// Parses the whole text as one strict JSON value (no comments). Any failure
// of the parser, and text past the bounds above, is reported as "Error
// parsing JSON config string: ...". While a SettingsOriginScope is alive the
// text is a converted file section, whose file was bounded already: only its
// nesting is checked.
nlohmann::json parseJsonConfig(const std::string& text);

// While one is alive on a thread, the JSON being read on that thread is a
// section of a configuration file: failures and warnings about a key end with
// " (key '<section>.<key>' in '<file>')" (an empty section: the root of the
// file). Scopes nest; the innermost counts.
class SettingsOriginScope {
 public:
  SettingsOriginScope(std::string section, std::string file);
  ~SettingsOriginScope();
  SettingsOriginScope(const SettingsOriginScope&) = delete;
  SettingsOriginScope& operator=(const SettingsOriginScope&) = delete;

  // Whether a scope is alive on this thread.
  static bool active();

  // " (key '<section>.<key>' in '<file>')" for the innermost scope of this
  // thread, or an empty text outside any scope.
  static std::string describeKey(const std::string& key);

 private:
  std::string section_;
  std::string file_;
  const SettingsOriginScope* outer_;
};

// `key` as it is written in a TOML key path: bare when it may be, otherwise
// quoted.
std::string tomlKeyText(const std::string& key);

// Inclusive bounds of an integer field.
struct IntegerRange {
  int64_t min;
  int64_t max;
};

inline constexpr IntegerRange kPortRange{0, 65535};
inline constexpr IntegerRange kUnsigned32Range{0, 4294967295};
inline constexpr IntegerRange kCountRange{0, 2147483647};
// Durations are milliseconds that end up in steady-clock deadlines counted in
// 64-bit nanoseconds; half that range leaves room for the clock's own value.
inline constexpr IntegerRange kDurationMsRange{0, INT64_MAX / 1000000 / 2};

// "value <value> of key '<key>' is outside <min> to <max>", the description of
// a number that does not fit the field it sets.
std::string describeOutOfRange(const std::string& key, const std::string& value,
                               IntegerRange range);

// Writes a warning (with the key's place when reading a file section) to
// standard error: "Warning: unknown <what> "<text>" for key '<key>', using
// <used>".
void warnUnknownText(const char* what, const std::string& text, const std::string& key,
                     const std::string& used);

// Writes one warning per key of `keys` that is not in `known`, with the key's
// place when reading a file section: "Warning: unknown key '<key>' ignored".
// Past a bound that no real file approaches, one line counts the rest.
void warnUnknownKeys(const std::vector<std::string>& keys,
                     const std::vector<std::string_view>& known);
// The same for the keys of a JSON object; nothing for other values.
void warnUnknownKeys(const nlohmann::json& root, const std::vector<std::string_view>& known);

// The value under `key` when `root` is an object that has it, otherwise null.
const nlohmann::json* findKey(const nlohmann::json& root, const char* key);

// Reads of one key, each returning `fallback` when the key is absent (or
// `root` is not an object). A value of the wrong JSON type is reported as
// "Type error in JSON config: " and the JSON library's message; a number
// outside `range` as "Type error in JSON config: " and describeOutOfRange.
//
// A "number" accepts integers, floating values (fraction dropped) and
// booleans (0 or 1); a "duration" is a number that is not a boolean: "true"
// milliseconds is a mistake, not a value. Strict reads accept only a JSON
// boolean or only a JSON string.
int64_t readNumber(const nlohmann::json& root, const char* key, int64_t fallback,
                   IntegerRange range);
int64_t readDurationMs(const nlohmann::json& root, const char* key, int64_t fallback);
bool readBoolean(const nlohmann::json& root, const char* key, bool fallback);
std::string readString(const nlohmann::json& root, const char* key, const std::string& fallback);

// The kinds of the key tables (config_keys.h) that one read serves.
enum class KeyKind { BOOLEAN, COUNT, DURATION_MS, HEARTBEAT_TIMEOUT_MS };

// Reads `key` by its kind into a field of type T; `current` when absent.
template <KeyKind kind, typename T>
T readKey(const nlohmann::json& root, const char* key, T current) {
  if constexpr (kind == KeyKind::BOOLEAN) {
    static_assert(std::is_same_v<T, bool>, "a BOOLEAN key sets a bool");
    return readBoolean(root, key, current);
  } else if constexpr (kind == KeyKind::COUNT) {
    static_assert(std::is_same_v<T, int32_t>, "a COUNT key sets an int32_t");
    return static_cast<int32_t>(readNumber(root, key, current, kCountRange));
  } else if constexpr (kind == KeyKind::HEARTBEAT_TIMEOUT_MS) {
    static_assert(std::is_same_v<T, int64_t>, "a HEARTBEAT_TIMEOUT_MS key sets an int64_t");
    return readNumber(root, key, current,
                      {DeviceConfig::kMinHeartbeatTimeoutMs, DeviceConfig::kMaxHeartbeatTimeoutMs});
  } else {
    static_assert(std::is_same_v<T, int64_t>, "a DURATION_MS key sets an int64_t");
    return readDurationMs(root, key, current);
  }
}

// A list of key names as warnUnknownKeys takes it.
template <size_t N>
std::vector<std::string_view> keyList(const char* const (&keys)[N]) {
  return {std::begin(keys), std::end(keys)};
}

}  // namespace tavi_lidar::config_detail
