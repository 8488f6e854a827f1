/*
 * Checks how a chain of setters becomes a device configuration: what build() fills in, what it
 * refuses and in which order it looks. The setters gather state in one DeviceConfigBuilder;
 * build() checks that state, supplies a default logger configuration if none was given, and
 * returns the result or throws std::invalid_argument. What goes to standard error is part of the
 * expected behaviour, so the calls run under capture. The later tests cover state that stays in
 * the builder, after a failed network text and from one build to the next.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/device_config_builder.h>

#include <filesystem>
#include <functional>

#include "config/config_test_support.h"

namespace tavi_lidar {
namespace {

// Compared as a whole, so the closing newline belongs to the expected text.
constexpr const char* kLoggerDefaultNote =
    "Logger config is not set, using default logger config\n";

TEST(DeviceConfigBuilderTest, NameAddressAndPortBuildWithDefaults) {
  DeviceConfigBuilder builder;
  // Type and protocol are left out on purpose: the expectations below fix their defaults,
  // SINGLE_LINE and UDP.
  builder.setDeviceName("front").setIP("127.0.0.3").setPort(2401);

  // GoogleTest allows one standard error capture at a time, so each CaptureStderr needs its
  // GetCapturedStderr before the next one starts.
  testing::internal::CaptureStderr();
  const auto config = builder.build();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kLoggerDefaultNote);

  EXPECT_EQ(config->getDeviceName(), "front");
  EXPECT_EQ(config->getLidarType(), LidarType::SINGLE_LINE);
  EXPECT_EQ(config->getParams().protocol, LidarProtocolType::UDP);
  EXPECT_EQ(config->getParams().ip, "127.0.0.3");
  EXPECT_EQ(config->getParams().port, 2401);
  EXPECT_FALSE(config->getParams().enable_heartbeat);
  const auto network = config->getNetworkConfig();
  // A fatal check, because the lines after it dereference the pointer.
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->getProtocolType(), LidarProtocolType::UDP);
  EXPECT_EQ(network->getIp(), "127.0.0.3");
  EXPECT_EQ(network->getPort(), 2401);
  EXPECT_TRUE(network->isSinglePort());
  EXPECT_FALSE(network->hasChannel(LidarChannelType::COMMAND));
  ASSERT_NE(config->getLoggerConfig(), nullptr);
  // The default directory hangs on the working directory of the test process, so the expected path
  // is worked out at run time. A configuration read from a file falls back to other directories.
  EXPECT_EQ(config->getLoggerConfig()->getLogFileDir(),
            std::filesystem::current_path().string() + "/logs");
}

// Every value here differs from the default seen in the test above, so a setter that did nothing
// would show.
TEST(DeviceConfigBuilderTest, SettersReachTheResult) {
  testing::internal::CaptureStderr();
  const auto config = DeviceConfigBuilder()
                          .setDeviceName("rear")
                          .setType("Multi_Line")
                          .setProtocolType("TCP")
                          .setIP("127.0.0.4")
                          .setPort(2600)
                          .setEnableHeartbeat(true)
                          .setLoggerConfigJsonString(R"({"log_to_file": false})")
                          .build();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a logger configuration was given

  EXPECT_EQ(config->getLidarType(), LidarType::MULTI_LINE);
  EXPECT_EQ(config->getProtocolType(), LidarProtocolType::TCP);
  EXPECT_TRUE(config->getParams().enable_heartbeat);
  EXPECT_EQ(config->getNetworkConfig()->getPort(), 2600);
  EXPECT_FALSE(config->getLoggerConfig()->shouldLogToFile());
  // The logger text names no directory, so the default one still applies although a logger
  // configuration was given.
  EXPECT_EQ(config->getLoggerConfig()->getLogFileDir(),
            std::filesystem::current_path().string() + "/logs");
}

TEST(DeviceConfigBuilderTest, NetworkTextReplacesAddressPortAndProtocol) {
  // Address and port are not needed with a network text, but still copied.
  testing::internal::CaptureStderr();
  const auto config = DeviceConfigBuilder()
                          .setDeviceName("front")
                          .setProtocolType("tcp")
                          .setIP("not an address")
                          .setNetworkConfigJsonString(R"({"protocol": "tcp", "ip": "127.0.0.5"})")
                          .build();
  // The text is dropped, not compared. The call is still needed to end the capture before another
  // test starts one.
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(config->getProtocolType(), LidarProtocolType::TCP);
  EXPECT_EQ(config->getParams().protocol, LidarProtocolType::TCP);
  EXPECT_EQ(config->getNetworkConfig()->getIp(), "127.0.0.5");
  // The builder's own address and port land in the params without a check, while the network
  // configuration holds those of the text. The port is 0 because setPort was not called.
  EXPECT_EQ(config->getParams().ip, "not an address");
  EXPECT_EQ(config->getParams().port, 0);
}

// The texts show the order of the checks. The unknown_model row also lacks a port, yet the name
// and model text comes out, so that check runs before the one on the network. A type that is not
// recognised counts as not set.
TEST(DeviceConfigBuilderTest, BuildFailures) {
  // The double space is part of the text that is compared.
  constexpr const char* kNoName = "You must set device name, model  before building device config";
  constexpr const char* kNoNetwork =
      "DeviceConfigBuilder: you must set network config json string or protocol type";
  struct Case {
    const char* name;
    // Takes the builder by reference, so that the calls change the very object that build() is run
    // on.
    std::function<void(DeviceConfigBuilder&)> setup;
    std::string stderr_text;
    std::string what;
  } cases[] = {
      {"no_name", [](auto& b) { b.setIP("127.0.0.3").setPort(2401); }, std::string(kNoName) + "\n",
       kNoName},
      {"unknown_model", [](auto& b) { b.setDeviceName("d").setType("lidar").setIP("127.0.0.3"); },
       std::string(kNoName) + "\n", kNoName},
      {"unrecognised_protocol",
       [](auto& b) { b.setDeviceName("d").setProtocolType("Udp").setIP("127.0.0.3").setPort(1); },
       std::string(kNoNetwork) + "\n", kNoNetwork},
      {"no_address", [](auto& b) { b.setDeviceName("d").setPort(2401); },
       std::string(kNoNetwork) + "\n", kNoNetwork},
      {"port_zero", [](auto& b) { b.setDeviceName("d").setIP("127.0.0.3"); },
       std::string(kNoNetwork) + "\n", kNoNetwork},
      {"protocol_mismatch",
       [](auto& b) {
         // The protocol is set after the network text, which leaves the builder at UDP against a
         // TCP network. The expected output starts with the logger note: the default logger
         // configuration is put in before the check that finds the mismatch.
         b.setDeviceName("d").setNetworkConfigJsonString(R"({"protocol": "tcp"})");
         b.setProtocolType("udp");
       },
       std::string(kLoggerDefaultNote) + "DeviceConfigBuilder: protocol type mismatch\n" +
           "DeviceConfigBuilder: device config is invalid\n",
       "DeviceConfigBuilder: device config is invalid"},
  };
  for (const auto& c : cases) {
    DeviceConfigBuilder builder;
    c.setup(builder);
    // Only std::invalid_argument is caught by the helper. Another exception type would leave it
    // before the capture is ended.
    const auto failure =
        tavi_test::captureFailure<std::invalid_argument>([&] { (void)builder.build(); });
    EXPECT_TRUE(failure.thrown) << c.name;
    EXPECT_EQ(failure.what, c.what) << c.name;
    EXPECT_EQ(failure.stderr_text, c.stderr_text) << c.name;
  }
}

TEST(DeviceConfigBuilderTest, FailedNetworkTextKeepsTheProtocol) {
  DeviceConfigBuilder builder;
  builder.setDeviceName("d").setProtocolType("tcp");
  // The setter itself throws, with a std::runtime_error, before build() is reached. In the text
  // "protocol" is readable and "port" is not, which is what leaves a half loaded network behind.
  tavi_test::expectReportedFailure<std::runtime_error>(
      [&] { builder.setNetworkConfigJsonString(R"({"protocol": "udp", "port": "x"})"); },
      "Type error in JSON config: [json.exception.type_error.302] type must be number, but is "
      "string");
  // The partly loaded network configuration (UDP) stays; the builder is still TCP.
  const auto failure =
      tavi_test::captureFailure<std::invalid_argument>([&] { (void)builder.build(); });
  EXPECT_TRUE(failure.thrown);
  // Searches instead of comparing the whole output, since the mismatch is not the only line
  // build() writes here.
  EXPECT_NE(failure.stderr_text.find("DeviceConfigBuilder: protocol type mismatch\n"),
            std::string::npos);
}

TEST(DeviceConfigBuilderTest, BuildsShareOneNetworkAndOneLoggerConfiguration) {
  DeviceConfigBuilder builder;
  builder.setDeviceName("front").setIP("127.0.0.3").setPort(2401);

  testing::internal::CaptureStderr();
  const auto first = builder.build();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kLoggerDefaultNote);
  testing::internal::CaptureStderr();
  const auto second = builder.build();
  // No second note: the default logger configuration made by the first build stays in the builder
  // and counts as set from then on.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // These compare pointers, not contents. The two results are separate objects, but both refer to
  // the same network and logger configuration.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->getNetworkConfig(), second->getNetworkConfig());
  EXPECT_EQ(first->getLoggerConfig(), second->getLoggerConfig());
}

TEST(DeviceConfigBuilderTest, CheckNamesTheFirstMissingPiece) {
  DeviceConfigBuilder empty;
  testing::internal::CaptureStderr();
  // Both pieces are missing, yet only the network is named, because the check stops at the first
  // failure.
  EXPECT_FALSE(empty.checkDeviceConfig());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "DeviceConfigBuilder: network config is not set\n");

  DeviceConfigBuilder without_logger;
  // An empty JSON object is enough for a network configuration; its default protocol agrees with
  // that of the builder.
  without_logger.setNetworkConfigJsonString("{}");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(without_logger.checkDeviceConfig());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "DeviceConfigBuilder: logger config is not set\n");

  without_logger.setLoggerConfigJsonString("{}");
  testing::internal::CaptureStderr();
  // Passes although no device name was set. The name is checked by build(), not here, so a true
  // result does not mean that build() will succeed.
  EXPECT_TRUE(without_logger.checkDeviceConfig());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tavi_lidar
