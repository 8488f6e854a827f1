/*
 * Checks how the device pairs requests with answers, using a simulated lidar that is told to stay
 * silent, spoil its answers or delay them. Each test prepares the simulator, calls an option
 * getter or setter on the fixture's device, and then judges the result code (0 for success, 1 for
 * failure), the logged errors or the recorded requests. The exact request counts hold only if the
 * fixture hands over a device whose construction requests are already cleared from the record.
 */
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>

#include <thread>

#include "support/log_capture.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using Bytes = std::vector<uint8_t>;

using CommandExchange = tavi_test::SimulatedDeviceTest;

TEST_F(CommandExchange, SilentLidarTimesOutWithTwoErrorLines) {
  simulator_->updateFaults([](auto& faults) { faults.silent = true; });
  tavi_test::LogCapture log;
  uint8_t buffer[64] = {};
  size_t length = 0;
  EXPECT_EQ(device_->getOption(uint16_t{0x209}, buffer, sizeof(buffer), &length), 1);
  // The total is pinned as well as the two texts, so any further captured line fails the test.
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.count(spdlog::level::err, "Timeout waiting for response GET_SERIAL_NUMBER"), 1u);
  EXPECT_EQ(log.count(spdlog::level::err, "Failed to get option: Timeout waiting for response"),
            1u);
}

TEST_F(CommandExchange, CorruptAnswersAreNotTakenAsAnswers) {
  struct Case {
    const char* name;
    std::function<void(tavi_lidar_sim::FaultConfig&)> fault;
  };
  const Case cases[] = {
      {"wrong crc", [](auto& f) { f.wrong_crc = true; }},
      {"length field past the datagram", [](auto& f) { f.oversized_length_field = 100; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the second case would still carry wrong_crc and could time out for the
    // wrong reason.
    simulator_->setFaults({});
    simulator_->updateFaults(c.fault);
    tavi_test::LogCapture log;
    EXPECT_EQ(device_->setUIntOption(LidarOption::SCAN_SPEED, 1200), 1);
    EXPECT_EQ(log.count(spdlog::level::err, "Timeout waiting for response SET_SCAN_SPEED"), 1u);
  }
  // The device still works once the answers are sound again.
  simulator_->setFaults({});
  EXPECT_EQ(device_->setUIntOption(LidarOption::SCAN_SPEED, 1200), 0);
}

TEST_F(CommandExchange, ConcurrentExchangesEachGetTheirOwnAnswer) {
  // High byte first: 0x03 * 256 + 0x84 = 768 + 132. The two values differ, so an answer handed to
  // the wrong thread is noticed.
  simulator_->setReadValue(0x205, {0x00, 0x00, 0x03, 0x84});  // 900
  simulator_->setReadValue(0x211, {0x00, 0x00, 0x00, 0x29});  // 41
  // The delay keeps each exchange open longer, which makes the two threads overlap.
  simulator_->updateFaults([](auto& f) { f.answer_delay = std::chrono::milliseconds(5); });
  constexpr int kRounds = 20;
  // Each counter is written by one thread only and read after its join, so plain ints are enough.
  int speed_errors = 0;
  int temperature_errors = 0;
  std::thread speed([&] {
    for (int i = 0; i < kRounds; ++i) {
      speed_errors += device_->getIntOption(LidarOption::SCAN_SPEED) != 900;
    }
  });
  std::thread temperature([&] {
    for (int i = 0; i < kRounds; ++i) {
      temperature_errors += device_->getIntOption(LidarOption::MCU_TEMPERATURE) != 41;
    }
  });
  speed.join();
  temperature.join();
  EXPECT_EQ(speed_errors, 0);
  EXPECT_EQ(temperature_errors, 0);
  // Exactly 40 requests: none was lost and none was sent twice.
  EXPECT_EQ(simulator_->requests().size(), 2u * kRounds);
}

TEST_F(CommandExchange, ShortAnswerLeavesEarlierBytesInTheBuffer) {
  simulator_->setReadValue(0x205, {0x11, 0x22, 0x33, 0x44});
  simulator_->setReadValue(0x206, {0xAA, 0xBB});
  uint8_t buffer[4] = {};
  size_t length = 0;
  ASSERT_EQ(device_->getOption(uint16_t{0x205}, buffer, sizeof(buffer), &length), 0);
  EXPECT_EQ(length, 4u);
  // The second answer overwrites only the first two bytes, so a caller has to use length to tell
  // new bytes from old ones.
  ASSERT_EQ(device_->getOption(uint16_t{0x206}, buffer, sizeof(buffer), &length), 0);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0xAA, 0xBB, 0x33, 0x44}));
}

TEST_F(CommandExchange, RawAccessSendsAnyCode) {
  const uint8_t payload[3] = {1, 2, 3};
  EXPECT_EQ(device_->setOption(uint16_t{0x1C5}, payload, sizeof(payload)), 0);
  const auto requests = simulator_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, 0x1C5);
  EXPECT_EQ(requests[0].payload, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace tavi_lidar
