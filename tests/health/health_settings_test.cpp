// The two health settings from every settings path: off unless turned on.
#include <gtest/gtest.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/device_config_builder.h>

#include <chrono>
#include <functional>
#include <string>

#include "config/config_test_support.h"

namespace {

using tavi_lidar::DeviceConfig;
using tavi_lidar::DeviceConfigBuilder;

// One row of the table: `make` builds a config through one settings path, and the two flags are
// what its getters must then return.
struct Case {
  std::string name;
  std::function<DeviceConfig()> make;
  bool recover;
  bool complete_only;
};

// The table mixes rows that leave a key out with rows that set it. Setting just one of the two
// keys must leave the other off, so a path that mixes them up fails here.
TEST(HealthSettings, OffByDefaultAndReadFromEveryPath) {
  tavi_test::TempDir dir;
  // Captures `dir` by reference, and the rows run it later in the loop, so the directory has to
  // outlive `cases`. The file name is the same for each row, which works because the config is
  // loaded before the next row writes.
  const auto file = [&](const std::string& keys) {
    return DeviceConfig(dir.write("device.toml", "[device.a]\nname = \"a\"\n" + keys));
  };
  // Hands out a new builder on each call, so what "builder_set" turns on cannot reach
  // "builder_default".
  const auto builder = [] {
    DeviceConfigBuilder made;
    made.setDeviceName("a").setIP("127.0.0.1").setPort(2401);
    return made;
  };
  const std::vector<Case> cases = {
      {"code_default",
       [] {
         return DeviceConfig("a", tavi_lidar::LidarType::SINGLE_LINE,
                             tavi_lidar::LidarProtocolType::UDP);
       },
       false, false},
      {"code_set",
       [] {
         DeviceConfig config("a", tavi_lidar::LidarType::SINGLE_LINE,
                             tavi_lidar::LidarProtocolType::UDP);
         config.setRecoverConnection(true);
         config.setCompleteRevolutionsOnly(true);
         return config;
       },
       true, true},
      {"toml_default", [&] { return file(""); }, false, false},
      {"toml_set", [&] { return file("recover_connection = true\n"); }, true, false},
      {"toml_both",
       [&] { return file("recover_connection = true\ncomplete_revolutions_only = true\n"); }, true,
       true},
      {"json_set",
       [] {
         DeviceConfig config("a", tavi_lidar::LidarType::SINGLE_LINE,
                             tavi_lidar::LidarProtocolType::UDP);
         // JSON is applied on top of a config that already exists. It names one key here, so
         // `recover_connection` has to keep its default of false.
         config.loadFromJsonString(R"({"complete_revolutions_only": true})");
         return config;
       },
       false, true},
      {"builder_default", [&] { return *builder().build(); }, false, false},
      {"builder_set",
       [&] {
         // The dereference copies the config into the return value before the temporary builder is
         // destroyed.
         return *builder().setRecoverConnection(true).setCompleteRevolutionsOnly(true).build();
       },
       true, true},
  };
  for (const auto& c : cases) {
    const DeviceConfig config = c.make();
    EXPECT_EQ(config.getRecoverConnection(), c.recover) << c.name;
    EXPECT_EQ(config.getCompleteRevolutionsOnly(), c.complete_only) << c.name;
  }
}

// An interval of 0 ms stands for automatic, so each default below must read 0 and each set value
// must come back unchanged.
TEST(HealthSettings, StreamSilenceIsAutomaticUnlessSet) {
  using std::chrono::milliseconds;
  tavi_test::TempDir dir;
  DeviceConfig code("a", tavi_lidar::LidarType::SINGLE_LINE, tavi_lidar::LidarProtocolType::UDP);
  EXPECT_EQ(code.getStreamSilence(), milliseconds(0));
  code.setStreamSilence(milliseconds(400));
  EXPECT_EQ(code.getStreamSilence(), milliseconds(400));

  DeviceConfig json("a", tavi_lidar::LidarType::SINGLE_LINE, tavi_lidar::LidarProtocolType::UDP);
  json.loadFromJsonString(R"({"stream_silence_ms": 2500})");
  EXPECT_EQ(json.getStreamSilence(), milliseconds(2500));

  const DeviceConfig file(
      dir.write("device.toml", "[device.a]\nname = \"a\"\nstream_silence_ms = 1500\n"));
  EXPECT_EQ(file.getStreamSilence(), milliseconds(1500));
  // The raw parameter holds the same interval as a plain number of milliseconds.
  EXPECT_EQ(file.getParams().stream_silence_ms, 1500);

  DeviceConfigBuilder builder;
  builder.setDeviceName("a").setIP("127.0.0.1").setPort(2401);
  EXPECT_EQ(builder.build()->getStreamSilence(), milliseconds(0));
  // The builder has already built once with 0 ms; a setter called afterwards must still show in
  // the next build.
  EXPECT_EQ(builder.setStreamSilence(milliseconds(700)).build()->getStreamSilence(),
            milliseconds(700));

  const auto negative = dir.write("negative.toml", "[device.a]\nstream_silence_ms = -5\n");
  // Caught by hand because the message matters too: it must give the key with its table path, so
  // that a user with several devices can find the entry. FAIL() is reached only if the constructor
  // did not throw.
  try {
    DeviceConfig refused(negative);
    FAIL() << "a negative interval was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("key 'device.a.stream_silence_ms'"), std::string::npos)
        << error.what();
  }
}

TEST(HealthSettings, WrongTypeNamesTheKey) {
  tavi_test::TempDir dir;
  // An integer is not a TOML boolean, so 1 must be refused and not read as true.
  const auto path = dir.write("device.toml", "[device.a]\nrecover_connection = 1\n");
  try {
    DeviceConfig config(path);
    FAIL() << "a number for a boolean setting was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("key 'device.a.recover_connection'"),
              std::string::npos)
        << error.what();
  }
  DeviceConfig config("a", tavi_lidar::LidarType::SINGLE_LINE, tavi_lidar::LidarProtocolType::UDP);
  // The JSON path has the same strictness about types, but only the exception type is checked
  // here, not its text.
  EXPECT_THROW(config.loadFromJsonString(R"({"complete_revolutions_only": "yes"})"),
               std::runtime_error);
}

}  // namespace
