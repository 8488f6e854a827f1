// Every row of the configuration key table, through the routes a user takes:
// a device entry key is read from JSON text and from a device file, refused
// outside its range with its name in the error; a network tuning key is read
// from JSON text and refused outside its range; the allowed keys draw no
// "unknown key" warning.

#include <gtest/gtest.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/network_config.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_keys.h"
#include "config/config_test_support.h"

namespace tavi_lidar {
namespace {

struct ParamKey {
  std::string key;
  std::string_view kind;
  // A valid value that differs from the default, as JSON/TOML text, and the
  // field's value afterwards as text.
  std::string written;
  std::string (*read)(const DeviceParams&);
};

std::vector<ParamKey> paramKeys() {
  const DeviceParams defaults;
  std::vector<ParamKey> keys;
#define TAVI_TEST_PARAM(field, kind, description)                                            \
  keys.push_back({#field, #kind,                                                             \
                  std::string_view(#kind) == "BOOLEAN" ? (defaults.field ? "false" : "true") \
                  : std::string_view(#kind) == "COUNT" ? "7"                                 \
                                                       : "1234",                             \
                  [](const DeviceParams& params) {                                           \
                    if constexpr (std::is_same_v<decltype(params.field), bool>) {            \
                      return std::string(params.field ? "true" : "false");                   \
                    } else {                                                                 \
                      return std::to_string(params.field);                                   \
                    }                                                                        \
                  }});
  TAVI_LIDAR_DEVICE_PARAM_KEYS(TAVI_TEST_PARAM)
#undef TAVI_TEST_PARAM
  return keys;
}

// A value of the wrong type or outside the kind's range.
std::string refusedValue(std::string_view kind) {
  return kind == "BOOLEAN" ? "1" : kind == "COUNT" ? "2147483648" : "-1";
}

TEST(ConfigKeyTable, EveryDeviceParameterKeyIsReadFromJsonAndFromAFile) {
  tavi_test::TempDir dir;
  for (const ParamKey& key : paramKeys()) {
    SCOPED_TRACE(key.key);
    testing::internal::CaptureStderr();
    DeviceConfig from_json("front", LidarType::SINGLE_LINE, LidarProtocolType::UDP);
    from_json.loadFromJsonString("{\"" + key.key + "\": " + key.written + "}");
    const DeviceConfig from_file(
        dir.write(key.key + ".toml", "[device.a]\n" + key.key + " = " + key.written + "\n"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no unknown key
    EXPECT_EQ(key.read(from_json.getParams()), key.written);
    EXPECT_EQ(key.read(from_file.getParams()), key.written);
  }
}

TEST(ConfigKeyTable, EveryDeviceParameterKeyRefusesAValueItCannotHold) {
  tavi_test::TempDir dir;
  for (const ParamKey& key : paramKeys()) {
    SCOPED_TRACE(key.key);
    const std::string path = dir.write(
        key.key + ".toml", "[device.a]\n" + key.key + " = " + refusedValue(key.kind) + "\n");
    const auto failure =
        tavi_test::captureFailure<std::runtime_error>([&] { DeviceConfig config(path); });
    EXPECT_TRUE(failure.thrown);
    EXPECT_EQ(failure.what.rfind("Type error in JSON config: ", 0), 0u) << failure.what;
    EXPECT_NE(failure.what.find("(key 'device.a." + key.key + "' in '" + path + "')"),
              std::string::npos)
        << failure.what;
  }
}

TEST(ConfigKeyTable, EveryNetworkTuningKeyIsRangeChecked) {
  struct TuningKey {
    std::string key;
    int64_t min;
    int64_t max;
    uint64_t (*read)(const NetworkConfig&);
  };
  std::vector<TuningKey> keys;
#define TAVI_TEST_TUNING(key, min, max, getter, setter, scope, description)   \
  keys.push_back({#key, static_cast<int64_t>(min), static_cast<int64_t>(max), \
                  [](const NetworkConfig& config) { return uint64_t{config.getter()}; }});
  TAVI_LIDAR_NETWORK_TUNING_KEYS(TAVI_TEST_TUNING)
#undef TAVI_TEST_TUNING
  for (const TuningKey& key : keys) {
    SCOPED_TRACE(key.key);
    for (const int64_t value : {key.min, key.max}) {
      NetworkConfig config;
      config.loadFromJsonString("{\"" + key.key + "\": " + std::to_string(value) + "}");
      EXPECT_EQ(key.read(config), static_cast<uint64_t>(value));
    }
    for (const int64_t value : {key.min - 1, key.max + 1}) {
      const auto failure = tavi_test::captureFailure<std::runtime_error>([&] {
        NetworkConfig().loadFromJsonString("{\"" + key.key + "\": " + std::to_string(value) + "}");
      });
      EXPECT_EQ(failure.what, "Type error in JSON config: value " + std::to_string(value) +
                                  " of key '" + key.key + "' is outside " +
                                  std::to_string(key.min) + " to " + std::to_string(key.max));
    }
  }
}

}  // namespace
}  // namespace tavi_lidar
