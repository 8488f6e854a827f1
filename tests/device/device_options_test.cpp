/*
 * Checks the option calls of a device: the typed setters and getters convert between values and
 * wire bytes, and options without a usable command fail before anything is sent. In the conversion
 * tests setReadValue decides what the next read returns, while the simulator's record shows what
 * the device sent. Integers travel high byte first, but floats travel low byte first. The work
 * mode test goes further and follows a written option into the size of the assembled frames.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>

#include <stdexcept>

#include "support/log_capture.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using Bytes = std::vector<uint8_t>;

class DeviceOptions : public tavi_test::SimulatedDeviceTest {
 protected:
  // The one request sent since the last clear.
  tavi_lidar_sim::ReceivedRequest onlyRequest() {
    // A non-fatal check, since gtest's ASSERT macros need a function that returns void. An empty
    // record therefore yields an empty request, so the caller's comparisons fail instead of
    // front() being called on an empty vector.
    const auto requests = simulator_->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? tavi_lidar_sim::ReceivedRequest{} : requests.front();
  }
};

TEST_F(DeviceOptions, TypedSettersEncodeTheirWireBytes) {
  struct Case {
    const char* name;
    std::function<int(Device&)> set;
    uint16_t code;
    Bytes payload;
  };
  // 1200 is 4 * 256 + 176, so 04 B0, and 2401 is 9 * 256 + 97, so 09 61. 16909060 is 0x01020304,
  // which gives each byte its own value and exposes any swap. The float 1.0 is 0x3F800000 with its
  // low byte sent first.
  const Case cases[] = {
      {"uint 1200",
       [](Device& d) { return d.setUIntOption(LidarOption::SCAN_SPEED, 1200); },
       0x105,
       {0x00, 0x00, 0x04, 0xB0}},
      {"uint 16909060",
       [](Device& d) { return d.setUIntOption(LidarOption::FILTER_LEVEL, 16909060); },
       0x111,
       {0x01, 0x02, 0x03, 0x04}},
      {"uint16 2401",
       [](Device& d) { return d.setUint16Option(LidarOption::PORT, 2401); },
       0x102,
       {0x09, 0x61}},
      {"float 1.0",
       [](Device& d) { return d.setFloatOption(LidarOption::ECHO_MODE, 1.0f); },
       0x10D,
       {0x00, 0x00, 0x80, 0x3F}},
      {"bool true",
       [](Device& d) { return d.setBoolOption(LidarOption::SPECIAL_MODE, true); },
       0x110,
       {0x01}},
      {"bool false",
       [](Device& d) { return d.setBoolOption(LidarOption::SPECIAL_MODE, false); },
       0x110,
       {0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty record, because onlyRequest accepts exactly one entry.
    simulator_->clearObservations();
    EXPECT_EQ(c.set(*device_), 0);
    const auto request = onlyRequest();
    EXPECT_EQ(request.code, c.code);
    EXPECT_EQ(request.payload, c.payload);
  }
}

TEST_F(DeviceOptions, TypedGettersDecodeTheirWireBytes) {
  simulator_->setReadValue(0x205, {0x00, 0x00, 0x03, 0x84});
  // The request check has to follow this first read directly, as the reads below add to the
  // record.
  EXPECT_EQ(device_->getIntOption(LidarOption::SCAN_SPEED), 900);
  EXPECT_EQ(onlyRequest().payload, Bytes(4, 0));  // sizeof(int) zero bytes

  // 0x01 * 256 + 0xF4 = 256 + 244 = 500.
  simulator_->setReadValue(0x202, {0x01, 0xF4});
  EXPECT_EQ(device_->getUint16Option(LidarOption::PORT), 500);

  // Read codes cannot be derived from write codes by a fixed step: SCAN_SPEED is 0x205 against
  // 0x105, but ECHO_MODE is 0x20F against 0x10D.
  simulator_->setReadValue(0x20F, {0x00, 0x00, 0x80, 0x3F});
  EXPECT_EQ(device_->getFloatOption(LidarOption::ECHO_MODE), 1.0f);

  simulator_->setReadValue(0x217, {0x02});  // any non-zero byte reads as true
  EXPECT_TRUE(device_->getBoolOption(LidarOption::SPECIAL_MODE));
  simulator_->setReadValue(0x217, {0x00});
  EXPECT_FALSE(device_->getBoolOption(LidarOption::SPECIAL_MODE));
}

TEST_F(DeviceOptions, UnsupportedOptionsSendNothing) {
  tavi_test::LogCapture log;
  try {
    // A typed getter returns the value itself, so it reports failure by throwing, whereas the
    // setters below return 1.
    device_->getIntOption(LidarOption::START_MCU_UPGRADE);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Option START_MCU_UPGRADE is not supported");
  }
  // Compares the whole log: the getter announces the option before it finds it unsupported, and
  // adds no error line.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Getting option: START_MCU_UPGRADE"}));
  log.clear();
  EXPECT_EQ(device_->setUIntOption(LidarOption::START_MCU_UPGRADE, 1), 1);
  EXPECT_EQ(device_->setBoolOption(LidarOption::END_FPGA_UPGRADE, true), 1);
  // Unlike the getter, the two setters refuse without logging anything.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(simulator_->counters().requests, 0u);
}

TEST_F(DeviceOptions, OptionsWithoutACommandInTheirDirection) {
  tavi_test::LogCapture log;
  uint8_t buffer[4] = {};
  size_t length = 0;
  // REBOOT has no read command and FIRMWARE_VERSION below has no write command. Both calls return
  // 1, and the error line gives the option's number, not its name.
  EXPECT_EQ(device_->getOption(LidarOption::REBOOT, buffer, sizeof(buffer), &length), 1);
  EXPECT_EQ(log.count(spdlog::level::err, "Unknown option: 10"), 1u);
  EXPECT_EQ(device_->setOption(LidarOption::FIRMWARE_VERSION, buffer, sizeof(buffer)), 1);
  EXPECT_EQ(log.count(spdlog::level::info, "Setting option: FIRMWARE_VERSION"), 1u);
  EXPECT_EQ(log.count(spdlog::level::err, "Unknown option: 33"), 1u);

  // Listed by the model, but without a read command.
  try {
    device_->getIntOption(LidarOption::WARNING_INFO);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The text does not name the option, so the number 43 in the log is what identifies it.
    EXPECT_STREQ(e.what(), "Failed to get option: UNKNOWN with error: ERROR");
  }
  EXPECT_EQ(log.count(spdlog::level::err, "Unknown option: 43"), 1u);
  EXPECT_EQ(simulator_->counters().requests, 0u);
}

TEST_F(DeviceOptions, WorkModeWritesResizeTheRevolution) {
  tavi_test::LogCapture log;
  // Observable through scan assembly: in work mode 3 a revolution completes at block 90.
  EXPECT_EQ(device_->setUIntOption(LidarOption::WORK_MODE, 3), 0);
  // The write reaches the lidar as well as the device's own block count. Both have to agree, or
  // revolutions would be cut at the wrong block.
  EXPECT_EQ(simulator_->workMode(), 3u);
  ASSERT_EQ(device_->start(), 0);
  ASSERT_TRUE(simulator_->emitRevolution());
  auto frame = device_->waitForFrame(std::chrono::seconds(2));
  ASSERT_FALSE(frame->isNull());
  EXPECT_EQ(frame->size(), 3600u * 4);

  // A write of fewer than four bytes carries no work mode: the count stays 90.
  const uint8_t two[2] = {0, 1};
  // The short write still succeeds; only the block count ignores it.
  EXPECT_EQ(device_->setOption(LidarOption::WORK_MODE, two, sizeof(two)), 0);
  ASSERT_TRUE(simulator_->emitRevolution());
  frame = device_->waitForFrame(std::chrono::seconds(2));
  ASSERT_FALSE(frame->isNull());
  // The same 14400 as before the short write, so the revolution is still assembled from 90 blocks.
  EXPECT_EQ(frame->size(), 3600u * 4);
}

}  // namespace
}  // namespace tavi_lidar
