#include "config/json_config_reader.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace tavi_lidar::config_detail {

void failConfig(const std::string& text) {
  std::cerr << text << std::endl;
  throw std::runtime_error(text);
}

nlohmann::json parseJsonConfig(const std::string& text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    // Besides syntax errors the parser raises out_of_range for a number too
    // large for a double; for the caller both mean the text is unusable.
    failConfig(std::string("Error parsing JSON config string: ") + error.what());
  }
}

int64_t readNumber(const nlohmann::json& value) {
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  if (value.is_number_unsigned()) {
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Converting a double outside the target range is undefined behaviour.
    if (!std::isfinite(number) || number < -0x1p63 || number >= 0x1p63) {
      failConfig("Type error in JSON config: number " + value.dump() +
                 " is out of the integer range");
    }
    return static_cast<int64_t>(number);
  }
  return value.get<int64_t>();  // throws the library's type error for this type
}

int64_t readDurationMs(const nlohmann::json& value) {
  if (value.is_boolean()) {
    throw nlohmann::json::type_error::create(302, "type must be number, but is boolean", &value);
  }
  return readNumber(value);
}

bool readBoolean(const nlohmann::json& value) {
  return value.get<bool>();
}

std::string readString(const nlohmann::json& value) {
  return value.get<std::string>();
}

const nlohmann::json* findKey(const nlohmann::json& root, const char* key) {
  if (!root.is_object()) {
    return nullptr;
  }
  auto it = root.find(key);
  return it == root.end() ? nullptr : &*it;
}

}  // namespace tavi_lidar::config_detail
