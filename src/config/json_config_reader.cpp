#include "config/json_config_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "detail/logger/plain_lines.h"

namespace tavi_lidar::config_detail {

namespace {

// Top of this thread's stack of origins, null when no file is being read. Being thread-local, it
// keeps loads on different threads from naming each other's files.
thread_local const SettingsOriginScope* t_innermost_origin = nullptr;

// A text in double quotes with JSON escapes, safe to print whatever it holds.
std::string quoted(const std::string& text) {
  // The replace handler matters for invalid UTF-8, on which dump() would throw by default.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

[[noreturn]] void failTypeOfKey(const std::string& key, const std::string& library_message) {
  failConfig("Type error in JSON config: " + library_message +
             SettingsOriginScope::describeKey(key));
}

[[noreturn]] void failRangeOfKey(const std::string& key, const nlohmann::json& value,
                                 IntegerRange range) {
  failConfig("Type error in JSON config: " + describeOutOfRange(key, value.dump(), range) +
             SettingsOriginScope::describeKey(key));
}

int64_t checkedInteger(const nlohmann::json& value, const char* key, IntegerRange range) {
  // Booleans count as 1 and 0 and still have to fit the range: with a minimum of 1, false is
  // refused.
  if (value.is_boolean()) {
    const int64_t number = value.get<bool>() ? 1 : 0;
    if (number < range.min || number > range.max) {
      failRangeOfKey(key, value, range);
    }
    return number;
  }
  // Has to come before the signed test, because is_number_integer() is also true for unsigned
  // values; there 18446744073709551615 would be read as -1.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    // The comparison is unsigned. A negative minimum must not be cast, since -1 would become the
    // largest uint64_t and refuse nearly everything; an unsigned value is above such a minimum
    // anyway. The cast of `max` relies on it not being negative.
    if (number > static_cast<uint64_t>(range.max) ||
        (range.min > 0 && number < static_cast<uint64_t>(range.min))) {
      failRangeOfKey(key, value, range);
    }
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number < range.min || number > range.max) {
      failRangeOfKey(key, value, range);
    }
    return number;
  }
  if (value.is_number_float()) {
    // The fraction is dropped; the range is checked on what would be stored,
    // so 65535.9 is port 65535. Checked before converting: a double outside
    // the target range has no defined conversion.
    const double number = std::trunc(value.get<double>());
    // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
    // refused. -0.5 has been truncated to zero and passes a minimum of 0.
    if (!(number >= static_cast<double>(range.min) && number <= static_cast<double>(range.max))) {
      failRangeOfKey(key, value, range);
    }
    return static_cast<int64_t>(number);
  }
  try {
    // Only strings, null, arrays and other non-numeric values get this far.
    return value.get<int64_t>();  // throws the library's type error for this type
  } catch (const nlohmann::json::type_error& error) {
    failTypeOfKey(key, error.what());
  }
}

// Refuses text whose arrays and objects nest deeper than kMaxJsonNesting, in
// one pass without recursion; brackets inside strings do not count.
void checkJsonNesting(const std::string& text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) {
        failConfig("Error parsing JSON config string: arrays and objects nest deeper than " +
                   std::to_string(kMaxJsonNesting) + " levels (at byte " + std::to_string(at) +
                   ")");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

void failConfig(const std::string& text) {
  TAVI_PLAIN_LINE(spdlog::level::err, ERR, text);
  throw std::runtime_error(text);
}

nlohmann::json parseJsonConfig(const std::string& text) {
  // Text read from a file section was bounded as the file; its JSON form may
  // be larger than the file, so only its depth is checked again.
  if (!SettingsOriginScope::active() && text.size() > kMaxJsonTextBytes) {
    failConfig(std::string("Error parsing JSON config string: ") + kJsonTextTooLarge);
  }
  checkJsonNesting(text);
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    // Besides syntax errors the parser raises out_of_range for a number too
    // large for a double; for the caller both mean the text is unusable.
    failConfig(std::string("Error parsing JSON config string: ") + error.what());
  }
}

// Remembers the previous top before taking its place. The stack holds the object's address, so
// scopes must end in reverse order of creation and on the same thread.
SettingsOriginScope::SettingsOriginScope(std::string section, std::string file)
    : section_(std::move(section)), file_(std::move(file)), outer_(t_innermost_origin) {
  t_innermost_origin = this;
}

SettingsOriginScope::~SettingsOriginScope() {
  t_innermost_origin = outer_;
}

bool SettingsOriginScope::active() {
  return t_innermost_origin != nullptr;
}

// Section "device.a", key "name" and file "x.toml" give " (key 'device.a.name' in 'x.toml')".
// Without an active scope the result is empty, so callers can append it unconditionally.
std::string SettingsOriginScope::describeKey(const std::string& key) {
  const SettingsOriginScope* origin = t_innermost_origin;
  if (origin == nullptr) {
    return {};
  }
  const std::string path =
      origin->section_.empty() ? tomlKeyText(key) : origin->section_ + "." + tomlKeyText(key);
  return " (key '" + path + "' in '" + origin->file_ + "')";
}

std::string tomlKeyText(const std::string& key) {
  // The explicit test for an empty key is needed because all_of is true for an empty range. The
  // unsigned char parameter keeps isalnum defined for bytes above 127.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '-';
  });
  // Quoting keeps a key such as "a.b" from looking like two path parts.
  return bare ? key : quoted(key);
}

std::string describeOutOfRange(const std::string& key, const std::string& value,
                               IntegerRange range) {
  return "value " + value + " of key '" + key + "' is outside " + std::to_string(range.min) +
         " to " + std::to_string(range.max);
}

void warnUnknownText(const char* what, const std::string& text, const std::string& key,
                     const std::string& used) {
  TAVI_PLAIN_LINE(spdlog::level::warn, ERR,
                  "Warning: unknown " + std::string(what) + " " + quoted(text) + " for key '" +
                      key + "', using " + used + SettingsOriginScope::describeKey(key));
}

void warnUnknownKeys(const std::vector<std::string>& keys,
                     const std::vector<std::string_view>& known) {
  // A misspelling gives a line or two; a file of thousands of stray keys
  // must not give thousands of lines.
  constexpr size_t kMaxWarnedKeys = 20;
  size_t unknown = 0;
  for (const std::string& key : keys) {
    if (std::find(known.begin(), known.end(), key) != known.end()) {
      continue;
    }
    // Counting goes on past the limit so that the rest can be summed up: 25 unknown keys give 20
    // lines and then "5 more".
    if (++unknown <= kMaxWarnedKeys) {
      TAVI_PLAIN_LINE(spdlog::level::warn, ERR,
                      "Warning: unknown key '" + tomlKeyText(key) + "' ignored" +
                          SettingsOriginScope::describeKey(key));
    }
  }
  if (unknown > kMaxWarnedKeys) {
    TAVI_PLAIN_LINE(
        spdlog::level::warn, ERR,
        "Warning: " + std::to_string(unknown - kMaxWarnedKeys) + " more unknown keys ignored");
  }
}

void warnUnknownKeys(const nlohmann::json& root, const std::vector<std::string_view>& known) {
  if (!root.is_object()) {
    return;
  }
  std::vector<std::string> keys;
  for (const auto& item : root.items()) {
    keys.push_back(item.key());
  }
  warnUnknownKeys(keys, known);
}

// The pointer refers into `root` and is valid only as long as that value lives. A key that holds
// null is still found, so the read functions report a type error for it instead of using the
// fallback.
const nlohmann::json* findKey(const nlohmann::json& root, const char* key) {
  if (!root.is_object()) {
    return nullptr;
  }
  auto it = root.find(key);
  return it == root.end() ? nullptr : &*it;
}

// The range applies only to a value that is present; the fallback is returned unchecked.
int64_t readNumber(const nlohmann::json& root, const char* key, int64_t fallback,
                   IntegerRange range) {
  const nlohmann::json* value = findKey(root, key);
  return value ? checkedInteger(*value, key, range) : fallback;
}

int64_t readDurationMs(const nlohmann::json& root, const char* key, int64_t fallback) {
  const nlohmann::json* value = findKey(root, key);
  if (value == nullptr) {
    return fallback;
  }
  // checkedInteger would accept true as 1, that is, a duration of 1 ms, so booleans are refused
  // first. The error is built by the library's own factory to match the wording of its other type
  // errors.
  if (value->is_boolean()) {
    failTypeOfKey(
        key, nlohmann::json::type_error::create(302, "type must be number, but is boolean", value)
                 .what());
  }
  return checkedInteger(*value, key, kDurationMsRange);
}

bool readBoolean(const nlohmann::json& root, const char* key, bool fallback) {
  const nlohmann::json* value = findKey(root, key);
  if (value == nullptr) {
    return fallback;
  }
  try {
    // Only true and false convert; the number 1 is a type error.
    return value->get<bool>();
  } catch (const nlohmann::json::type_error& error) {
    failTypeOfKey(key, error.what());
  }
}

std::string readString(const nlohmann::json& root, const char* key, const std::string& fallback) {
  const nlohmann::json* value = findKey(root, key);
  if (value == nullptr) {
    return fallback;
  }
  try {
    // Numbers are not turned into text: a name given as 5 fails instead of becoming "5".
    return value->get<std::string>();
  } catch (const nlohmann::json::type_error& error) {
    failTypeOfKey(key, error.what());
  }
}

}  // namespace tavi_lidar::config_detail
