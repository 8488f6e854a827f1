// Scan streaming over TCP, end to end: whatever way the lidar's writes are
// merged or split on the way, and with garbage between packets, every
// revolution sent arrives once, intact.
#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/sent_revolutions.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using tavi_lidar_sim::TcpScanWrites;

constexpr const char* kSkipLine =
    "Unexpected bytes in the TCP stream; skipping to the next packet marker";
constexpr int kRevolutions = 12;

struct WriteCase {
  const char* name;
  TcpScanWrites writes;
  size_t split_bytes;
  uint32_t junk_every;
};

void PrintTo(const WriteCase& c, std::ostream* out) {
  *out << c.name;
}

// What arrived, in order.
class Received {
 public:
  void received(const std::shared_ptr<Frame>& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(frame);
  }
  size_t receivedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  std::vector<std::shared_ptr<Frame>> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Frame>> received_;
};

class TcpStreaming : public ::testing::TestWithParam<WriteCase> {};

TEST_P(TcpStreaming, EveryRevolutionArrivesIntact) {
  const WriteCase c = GetParam();
  tavi_lidar_sim::SimulatorConfig config;
  config.transport = tavi_lidar_sim::Transport::kTcp;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  config.faults.tcp_scan_writes = c.writes;
  config.faults.tcp_split_bytes = c.split_bytes;
  config.faults.junk_every = c.junk_every;
  tavi_test::SentRevolutions sent_revolutions;  // outlives the simulator that fills it
  auto simulator = tavi_test::startSimulator(config);
  Received record;
  simulator->setRevolutionHook([](tavi_lidar_sim::Revolution& revolution) {
    // Edge values of the range decoding, and the bytes of a scan marker
    // ("TQ") and a command marker (01 FE) inside a middle block.
    revolution.raw_ranges[0] = 0x4000;
    revolution.raw_ranges[1] = 0x8001;
    revolution.raw_ranges[1003] = 0x5451;
    revolution.raw_ranges[1004] = 0x01FE;
  });
  sent_revolutions.observe(*simulator);

  tavi_test::LogCapture log;
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  ASSERT_EQ(device->start(std::make_shared<StreamConfig>(),
                          [&](std::shared_ptr<Frame> frame) { record.received(frame); }),
            0);
  // One more than counted: a packet may wait for the bytes behind it to
  // tell a real packet from a false start in garbage.
  for (int i = 0; i <= kRevolutions; ++i) {
    ASSERT_TRUE(simulator->emitRevolution());
  }
  EXPECT_TRUE(tavi_test::waitUntil([&] { return record.receivedCount() >= kRevolutions; }));
  ASSERT_EQ(device->stop(), 0);

  const auto frames = record.frames();
  ASSERT_GE(frames.size(), static_cast<size_t>(kRevolutions));
  ASSERT_LE(frames.size(), static_cast<size_t>(kRevolutions) + 1);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(frames[i]->frameId(), i);  // each once, in order
    const auto sent = sent_revolutions.find(frames[i]->frameId());
    ASSERT_TRUE(sent.has_value());
    const LidarScan scan = std::dynamic_pointer_cast<ScanFrame>(frames[i])->toScan();
    EXPECT_EQ(scan.timestamp.count(), static_cast<int64_t>(sent->timestamp));
    ASSERT_EQ(scan.ranges.size(), sent->raw_ranges.size());
    size_t wrong = 0;
    for (size_t p = 0; p < scan.ranges.size(); ++p) {
      wrong += scan.ranges[p] != static_cast<uint16_t>(sent->raw_ranges[p] * 2);
      wrong += scan.intensities[p] != sent->intensities[p];
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(scan.ranges[0], 0x8000);
    EXPECT_EQ(scan.ranges[1], 2);
  }
  // One error line per run of garbage (the last one may still wait for what
  // follows it), none otherwise.
  const auto junk = simulator->counters().junk_datagrams;
  EXPECT_EQ(junk > 0, c.junk_every > 0);
  const size_t skips = log.count(spdlog::level::err, kSkipLine);
  EXPECT_LE(skips, junk);
  EXPECT_GE(skips + 1, junk);
  size_t errors = 0;
  for (const auto& line : log.lines()) {
    errors += line.level >= spdlog::level::err;
  }
  EXPECT_EQ(errors, skips);
}

INSTANTIATE_TEST_SUITE_P(
    WriteModes, TcpStreaming,
    ::testing::Values(WriteCase{"PerPacket", TcpScanWrites::kPerPacket, 7, 0},
                      WriteCase{"BackToBack", TcpScanWrites::kBackToBack, 7, 0},
                      WriteCase{"Split7", TcpScanWrites::kSplit, 7, 0},
                      WriteCase{"Split1000", TcpScanWrites::kSplit, 1000, 0},
                      WriteCase{"PerPacketJunk", TcpScanWrites::kPerPacket, 7, 5},
                      WriteCase{"BackToBackJunk", TcpScanWrites::kBackToBack, 7, 5},
                      WriteCase{"Split7Junk", TcpScanWrites::kSplit, 7, 5}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavi_lidar
