#include <gtest/gtest.h>
#include <tavi_lidar/device.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using tavi_lidar_sim::Pacing;
using tavi_lidar_sim::SimulatorConfig;

// With manual pacing a test decides when a revolution is sent, so no scan data mixes with the
// construction traffic.
SimulatorConfig manual() {
  SimulatorConfig config;
  config.pacing = Pacing::kManual;
  return config;
}

TEST(DeviceConstruction, LiveLidarFillsIdentity) {
  auto simulator = tavi_test::startSimulator(manual());
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "front"));
  const DeviceInfo info = device->getInfo();
  EXPECT_EQ(info.name, "front");
  EXPECT_EQ(info.type, "SINGLE_LINE");
  EXPECT_EQ(info.serial_number, "TQ410SIM0001");
  EXPECT_EQ(info.firmware_version, "FW1.4.2");
  EXPECT_EQ(info.fpga_version, "FPGA2.1.0");
  EXPECT_EQ(info.model, "TQ410");
  EXPECT_EQ(info.ip, "127.0.0.1");
  EXPECT_EQ(info.port, simulator->port());
  EXPECT_EQ(device->getName(), "front");
  EXPECT_EQ(device->getType(), LidarType::SINGLE_LINE);
  EXPECT_FALSE(device->isNetworkReachable());  // no heartbeat

  // The handshake, then the four identity reads with 64 zero bytes, then the work mode.
  const auto requests = simulator->requests();
  // Fatal, because the checks below index up to requests[5]. Later requests are allowed and not
  // checked.
  ASSERT_GE(requests.size(), 6u);
  EXPECT_EQ(requests[0].code, 0x109);
  EXPECT_EQ(requests[0].payload, (std::vector<uint8_t>{0x54, 0x41, 0x56, 0x49}));
  // The order is part of the check: serial number, firmware, FPGA, then model, although the
  // model's code 0x20A is lower than the two before it.
  const uint16_t reads[] = {0x209, 0x20B, 0x20C, 0x20A};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[1 + i].code, reads[i]);
    EXPECT_EQ(requests[1 + i].payload, std::vector<uint8_t>(64, 0));
  }
  EXPECT_EQ(requests[5].code, 0x208);
}

TEST(DeviceConstruction, BlockCountFollowsTheWorkMode) {
  struct Case {
    uint32_t work_mode;
    const char* line;
  };
  // Only mode 3 gives 90 blocks here. Mode 7 is not refused but gets the same 18 as mode 1.
  const Case cases[] = {{1, "Work mode: 1, max scan block size: 18"},
                        {3, "Work mode: 3, max scan block size: 90"},
                        {7, "Work mode: 7, max scan block size: 18"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work_mode);
    auto config = manual();
    config.work_mode = c.work_mode;
    auto simulator = tavi_test::startSimulator(config);
    // The capture has to exist before create, since the line is logged during construction.
    tavi_test::LogCapture log;
    auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
    EXPECT_EQ(log.count(spdlog::level::info, c.line), 1u);
  }
}

TEST(DeviceConstruction, TextAnswersAreCutAtTheirLengthAndFirstZero) {
  auto simulator = tavi_test::startSimulator(manual());
  // Ten bytes without a terminating zero, and a text with a zero inside.
  simulator->setReadValue(0x20B, {'F', 'W', '-', '0', '1', '2', '3', '4', '5', '6'});
  simulator->setReadValue(0x20A, {'T', 'Q', 0, 'X', 'Y'});
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  // All ten bytes are kept: with no zero to stop at, the answer's length ends the text.
  EXPECT_EQ(device->getInfo().firmware_version, "FW-0123456");
  EXPECT_EQ(device->getInfo().model, "TQ");
}

// A lidar that leaves a step of the construction unanswered still gives a
// device, and the step's default stands: the handshake, an identity read
// (the four share one path) and the work mode. Each case pays one exchange's
// fixed wait (3 s) for the step it leaves unanswered: the simulator answers
// again once that request is in, long before the device gives up on it. A
// wholly silent lidar is these steps at once, at six times the wait.
struct SilentStep {
  const char* name;
  uint64_t answered_before;  // requests answered before the silent one
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
  DeviceInfo identity;  // serial number, firmware, FPGA, model
};

void PrintTo(const SilentStep& step, std::ostream* os) {
  *os << step.name;
}

class SilentLidarStep : public ::testing::TestWithParam<SilentStep> {};

TEST_P(SilentLidarStep, StillGivesADevice) {
  const SilentStep& step = GetParam();
  auto simulator = tavi_test::startSimulator(manual());
  simulator->stopAnsweringAfter(step.answered_before);
  std::thread answer_again([&] {
    if (simulator->waitForRequests(step.answered_before + 1, std::chrono::seconds(10))) {
      simulator->resumeAnswering();
    }
  });
  tavi_test::LogCapture log;
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "mute"));
  answer_again.join();
  ASSERT_TRUE(device);
  for (const auto& [level, line] : step.lines) {
    EXPECT_EQ(log.count(level, line), 1u) << line;
  }
  const DeviceInfo info = device->getInfo();
  EXPECT_EQ(info.serial_number, step.identity.serial_number);
  EXPECT_EQ(info.firmware_version, step.identity.firmware_version);
  EXPECT_EQ(info.fpga_version, step.identity.fpga_version);
  EXPECT_EQ(info.model, step.identity.model);
  EXPECT_EQ(info.name, "mute");
}

DeviceInfo identity(std::string serial, std::string firmware, std::string fpga, std::string model) {
  DeviceInfo info;
  info.serial_number = std::move(serial);
  info.firmware_version = std::move(firmware);
  info.fpga_version = std::move(fpga);
  info.model = std::move(model);
  return info;
}

constexpr auto kErr = spdlog::level::err;
constexpr auto kInfo = spdlog::level::info;

INSTANTIATE_TEST_SUITE_P(
    Steps, SilentLidarStep,
    ::testing::Values(SilentStep{"Handshake",
                                 0,
                                 {{kErr,
                                   "Timeout waiting for response SET_INITIATE_DEVICE_CONNECTION"},
                                  {kErr, "Failed to connect to device: mute"}},
                                 identity("TQ410SIM0001", "FW1.4.2", "FPGA2.1.0", "TQ410")},
                      SilentStep{"SerialNumber",
                                 1,
                                 {{kInfo, "Connected to device: mute"},
                                  {kErr, "Timeout waiting for response GET_SERIAL_NUMBER"},
                                  {kInfo, "Serial number: "}},
                                 identity("", "FW1.4.2", "FPGA2.1.0", "TQ410")},
                      SilentStep{"WorkMode",
                                 5,
                                 {{kErr, "Timeout waiting for response GET_WORK_MODE"},
                                  {kInfo, "Work mode: 0, max scan block size: 18"}},
                                 identity("TQ410SIM0001", "FW1.4.2", "FPGA2.1.0", "TQ410")}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(DeviceConstruction, RefusedConfigurations) {
  auto simulator = tavi_test::startSimulator(manual());
  auto unknown = tavi_test::simulatorDeviceConfig(*simulator, "odd", LidarType::UNKNOWN);
  try {
    DeviceFactory::create(unknown);
    // Without this line the test would pass when create throws nothing.
    ADD_FAILURE() << "an unknown model was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported lidar model");
  }

  // Without network settings nothing is created and nothing is sent.
  auto no_network =
      std::make_shared<DeviceConfig>("bare", LidarType::SINGLE_LINE, LidarProtocolType::UDP);
  // Clears the record so that the zero below speaks only for the two calls that follow.
  simulator->clearObservations();
  EXPECT_THROW(DeviceFactory::create(no_network), std::invalid_argument);
  EXPECT_THROW(DeviceFactory::create(std::shared_ptr<DeviceConfig>()), std::invalid_argument);
  EXPECT_EQ(simulator->counters().requests, 0u);
}

}  // namespace
}  // namespace tavi_lidar
