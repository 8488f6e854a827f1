// The time source from every settings path: the lidar's clock unless set;
// an unknown name falls back to it.
#include <gtest/gtest.h>
#include <tavi_lidar/device_config.h>
#include <tavi_lidar/device_config_builder.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config_test_support.h"
#include "detail/device_manager/manager_config_file.h"

namespace {

using tavi_lidar::DeviceConfig;
using tavi_lidar::DeviceConfigBuilder;
using tavi_lidar::LidarTimeSource;

// Each case builds its configuration by one path and names the source it must end up with, so a
// default or a parser that differs between paths shows up under its own name.
TEST(TimeSourceSetting, LidarClockUnlessSetOnAnyPath) {
  struct Case {
    std::string name;
    // Called only in the loop at the end. The lambdas refer to the directory and helpers below,
    // which therefore have to outlive the table.
    std::function<DeviceConfig()> make;
    LidarTimeSource expected;
  };
  tavi_test::TempDir dir;
  // The keys are appended behind the [device.a] header and so belong to that table. An empty
  // string leaves the key out, which tests the default.
  const auto file = [&](const std::string& keys) {
    return DeviceConfig(dir.write("device.toml", "[device.a]\nname = \"a\"\n" + keys));
  };
  const auto code = [] {
    return DeviceConfig("a", tavi_lidar::LidarType::SINGLE_LINE,
                        tavi_lidar::LidarProtocolType::UDP);
  };
  // The JSON is loaded over a configuration made in code, so it needs to hold nothing but the key
  // under test.
  const auto json = [&](const std::string& text) {
    DeviceConfig config = code();
    config.loadFromJsonString(text);
    return config;
  };
  const auto builder = [] {
    DeviceConfigBuilder made;
    made.setDeviceName("a").setIP("127.0.0.1").setPort(2401);
    return made;
  };
  const std::vector<Case> cases = {
      {"code default", code, LidarTimeSource::LIDAR_CLOCK},
      {"code set",
       [&] {
         DeviceConfig config = code();
         config.setTimeSource(LidarTimeSource::HOST);
         return config;
       },
       LidarTimeSource::HOST},
      {"toml default", [&] { return file(""); }, LidarTimeSource::LIDAR_CLOCK},
      {"toml receive_time", [&] { return file("time_source = \"receive_time\"\n"); },
       LidarTimeSource::RECEIVE_TIME},
      {"toml host", [&] { return file("time_source = \"host\"\n"); }, LidarTimeSource::HOST},
      {"toml unknown", [&] { return file("time_source = \"gps\"\n"); },
       LidarTimeSource::LIDAR_CLOCK},
      {"json lidar_clock", [&] { return json(R"({"time_source": "lidar_clock"})"); },
       LidarTimeSource::LIDAR_CLOCK},
      {"json receive_time", [&] { return json(R"({"time_source": "receive_time"})"); },
       LidarTimeSource::RECEIVE_TIME},
      {"builder default", [&] { return *builder().build(); }, LidarTimeSource::LIDAR_CLOCK},
      {"builder set",
       [&] { return *builder().setTimeSource(LidarTimeSource::RECEIVE_TIME).build(); },
       LidarTimeSource::RECEIVE_TIME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.make().getTimeSource(), c.expected) << c.name;
  }
}

// A manager file describes its devices in a layout of its own, with the network settings in a
// sub-table, and is read by a separate function.
TEST(TimeSourceSetting, ReadFromAManagerFileEntry) {
  struct Case {
    const char* keys;
    LidarTimeSource expected;
  };
  const Case cases[] = {
      {"", LidarTimeSource::LIDAR_CLOCK},
      {"time_source = \"host\"\n", LidarTimeSource::HOST},
      {"time_source = \"receive_time\"\n", LidarTimeSource::RECEIVE_TIME},
  };
  for (const auto& c : cases) {
    // The keys go in before the [device.x.network] header, because in TOML anything after it would
    // belong to the network table. Each non-empty string ends in a newline so that the header
    // starts its own line.
    const toml::table root =
        toml::parse(std::string("[device.x]\nname = \"front\"\nmodel = \"SINGLE_LINE\"\n") +
                    c.keys + "[device.x.network]\nip = \"127.0.0.1\"\n");
    const auto config =
        tavi_lidar::detail::deviceConfigFromManagerEntry(*root["device"]["x"].node());
    EXPECT_EQ(config->getTimeSource(), c.expected) << c.keys;
  }
}

TEST(TimeSourceSetting, NamesGoBothWays) {
  for (const auto source :
       {LidarTimeSource::LIDAR_CLOCK, LidarTimeSource::RECEIVE_TIME, LidarTimeSource::HOST}) {
    // Starts from a value other than the expected one, so a lookup that reports success without
    // writing its result fails. For HOST that is LIDAR_CLOCK, for the others HOST.
    LidarTimeSource read =
        source == LidarTimeSource::HOST ? LidarTimeSource::LIDAR_CLOCK : LidarTimeSource::HOST;
    ASSERT_TRUE(tavi_lidar::timeSourceFromName(tavi_lidar::timeSourceName(source), read));
    EXPECT_EQ(read, source);
  }
  // Names are matched by case: "Host" is refused, and a refused name leaves the caller's value as
  // it was.
  LidarTimeSource kept = LidarTimeSource::HOST;
  EXPECT_FALSE(tavi_lidar::timeSourceFromName("Host", kept));
  EXPECT_EQ(kept, LidarTimeSource::HOST);
}

// Unlike an unknown name, which falls back to the default, a value of the wrong type must throw,
// and the message must give the full path of the key so that the user can find it.
TEST(TimeSourceSetting, WrongTypeNamesTheKey) {
  tavi_test::TempDir dir;
  const auto path = dir.write("device.toml", "[device.a]\ntime_source = 1\n");
  try {
    DeviceConfig config(path);
    FAIL() << "a number for the time source was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("key 'device.a.time_source'"), std::string::npos)
        << error.what();
  }
}

}  // namespace
