// Scan assembly on packets written out byte by byte, fed straight to the
// device's receive path.
#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/lidar_packet.h>

#include "detail/device/device_impl.h"
#include "scan_packet_builder.h"
#include "support/log_capture.h"
#include "support/sim_device.h"

namespace tavi_lidar::detail {
namespace {

using tavi_test::points;
using tavi_test::ScanPacket;

class ScanAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;  // sends no scan data by itself
    simulator_ = tavi_test::startSimulator(config);
    device_ = std::make_unique<DeviceImpl>(tavi_test::simulatorDeviceConfig(*simulator_));
    ASSERT_EQ(device_->maxScanBlockSize(), 18u);
    ASSERT_EQ(device_->start(), 0);
  }

  void feed(const ScanPacket& packet) {
    const auto bytes = packet.bytes();
    device_->onScanDataReceived(bytes.data(), bytes.size());
  }

  // Blocks 1..block_count with `points_per_block` points each.
  void feedRevolution(size_t points_per_block, uint16_t frame_id, uint16_t start_angle = 0) {
    for (uint8_t block = 1; block <= device_->maxScanBlockSize(); ++block) {
      ScanPacket packet;
      packet.block_index = block;
      packet.frame_id = frame_id;
      packet.start_angle = start_angle;
      packet.end_angle = 35990;
      packet.payload = points(points_per_block, static_cast<uint16_t>(block * 1000));
      feed(packet);
    }
  }

  std::shared_ptr<ScanFrame> nextScan() {
    auto frame = device_->waitForFrame(std::chrono::milliseconds(0));
    return std::dynamic_pointer_cast<ScanFrame>(frame);
  }

  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
  std::unique_ptr<DeviceImpl> device_;
};

TEST_F(ScanAssembly, RevolutionIsPublishedAtTheLastBlock) {
  for (uint8_t block = 1; block < 18; ++block) {
    ScanPacket packet;
    packet.block_index = block;
    packet.payload = points(200, static_cast<uint16_t>(block));
    feed(packet);
    ASSERT_EQ(nextScan(), nullptr) << "published at block " << int{block};
  }
  ScanPacket last;
  last.block_index = 18;
  last.frame_id = 4242;
  last.timestamp = 123456789;
  last.angle_resolution = 100;
  last.contaminated_angle = 270;
  last.contaminated_level = 3;
  last.payload = points(200, 18);
  feed(last);
  auto scan_frame = nextScan();
  ASSERT_NE(scan_frame, nullptr);
  EXPECT_EQ(scan_frame->type(), LidarFrameType::SCAN);
  EXPECT_EQ(scan_frame->frameId(), 4242);
  EXPECT_EQ(scan_frame->timestamp(), std::chrono::nanoseconds(123456789));
  EXPECT_EQ(scan_frame->syncMode(), 0);
  const LidarScan scan = scan_frame->toScan();
  ASSERT_EQ(scan.ranges.size(), 3600u);
  EXPECT_DOUBLE_EQ(scan.angle_resolution, 0.1);
  EXPECT_DOUBLE_EQ(scan.contaminated_angle, 270.0);
  EXPECT_EQ(scan.contaminated_level, 3);
  // Block 2's first point: raw range 2, intensity 0; ranges are doubled.
  EXPECT_EQ(scan.ranges[200], 4);
  EXPECT_EQ(scan.intensities[201], 7);
}

TEST_F(ScanAssembly, RangesAreDoubledAndTruncatedTo16Bits) {
  const std::vector<uint8_t> payload = {0x40, 0x00, 0x12, 0x34, 0x80, 0x01, 0xFF, 0xFF,
                                        0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::vector<uint16_t> ranges;
  std::vector<uint16_t> intensities;
  DeviceImpl::extractScanData(payload, ranges, intensities);
  EXPECT_EQ(ranges, (std::vector<uint16_t>{0x8000, 2, 0xFFFE, 0}));
  EXPECT_EQ(intensities, (std::vector<uint16_t>{0x1234, 0xFFFF, 0, 1}));
  // Trailing bytes that do not make a whole point are ignored.
  DeviceImpl::extractScanData({0x00, 0x01, 0x00, 0x02, 0x09}, ranges, intensities);
  EXPECT_EQ(ranges, (std::vector<uint16_t>{2}));
}

TEST_F(ScanAssembly, ShortPacketsAndEmptyBlocks) {
  const std::vector<uint8_t> short_packet(39, 0);
  try {
    device_->onScanDataReceived(short_packet.data(), short_packet.size());
    ADD_FAILURE() << "no exception";
  } catch (const LidarPacketParserError& e) {
    EXPECT_STREQ(e.what(), "Packet size too small for header");
  }
  EXPECT_THROW(device_->onScanDataReceived(nullptr, 100), LidarPacketParserError);

  // Exactly 40 bytes with total length 44: an empty block, still counted as the last one.
  ScanPacket first;
  first.block_index = 1;
  first.payload = points(5);
  feed(first);
  ScanPacket empty;
  empty.block_index = 18;
  empty.total_length = 44;
  auto bytes = empty.bytes();
  bytes.resize(40);
  device_->onScanDataReceived(bytes.data(), bytes.size());
  auto scan = nextScan();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->toScan().ranges.size(), 5u);
}

TEST_F(ScanAssembly, PayloadPastTheReceivedBytesIsDropped) {
  tavi_test::LogCapture log;
  ScanPacket lying;
  lying.block_index = 18;
  lying.payload = points(10);
  lying.total_length = 40 + 4000 + 4;  // claims far more than arrived
  feed(lying);
  EXPECT_EQ(nextScan(), nullptr);
  EXPECT_EQ(
      log.count(spdlog::level::err, "Scan data payload size 4000 exceeds the 84 received bytes"),
      1u);
}

TEST_F(ScanAssembly, BufferFitAndOverflow) {
  // 14405 bytes fit exactly: 14 blocks of 1000 bytes and one of 405.
  ScanPacket packet;
  for (uint8_t block = 1; block <= 14; ++block) {
    packet.block_index = block;
    packet.payload.assign(1000, 0);
    feed(packet);
  }
  tavi_test::LogCapture log;
  packet.block_index = 15;
  packet.payload.assign(405, 0);
  feed(packet);
  EXPECT_TRUE(log.lines().empty());

  packet.block_index = 16;
  packet.payload.assign(1, 0);
  feed(packet);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "scan_data_size 14405 + payload_size 1 > sizeof(scan_data_buffer_)",
                                "block_index: 16",
                                "Payload size: 1",
                                "Buffer size: 14406",
                                "Prev scan data size: 14405",
                                "Scan data buffer overflow",
                                "Clearing scan data buffer",
                            }));
  // The revolution under assembly is discarded: the last block publishes only itself.
  packet.block_index = 18;
  packet.payload = points(3);
  feed(packet);
  auto scan = nextScan();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->toScan().ranges.size(), 3u);
}

TEST_F(ScanAssembly, RunningStartAngleKeepsTheMinimum) {
  feedRevolution(10, 1, /*start_angle=*/1000);
  EXPECT_DOUBLE_EQ(nextScan()->toScan().start_angle, 10.0);
  feedRevolution(10, 2, 500);
  EXPECT_DOUBLE_EQ(nextScan()->toScan().start_angle, 5.0);
  feedRevolution(10, 3, 1000);
  const LidarScan later = nextScan()->toScan();
  EXPECT_DOUBLE_EQ(later.start_angle, 5.0);
  EXPECT_DOUBLE_EQ(later.end_angle, 359.9);
}

TEST_F(ScanAssembly, NothingChangesWhileStreamingIsOff) {
  ASSERT_EQ(device_->stop(), 0);
  ScanPacket packet;
  packet.block_index = 18;
  packet.start_angle = 100;
  packet.payload = points(10);
  feed(packet);
  EXPECT_EQ(nextScan(), nullptr);
  ASSERT_EQ(device_->start(), 0);
  feedRevolution(1, 1, 2000);
  // The packet sent while off did not lower the running start angle.
  EXPECT_DOUBLE_EQ(nextScan()->toScan().start_angle, 20.0);
}

TEST_F(ScanAssembly, WorkModeThreeCompletesAtBlock90) {
  uint8_t mode[4] = {0, 0, 0, 3};
  ASSERT_EQ(device_->setOption(LidarOption::WORK_MODE, mode, sizeof(mode)), 0);
  ASSERT_EQ(device_->maxScanBlockSize(), 90u);
  ScanPacket packet;
  packet.payload = points(40);
  packet.block_index = 1;
  feed(packet);
  packet.block_index = 18;
  feed(packet);
  EXPECT_EQ(nextScan(), nullptr);
  packet.block_index = 90;
  feed(packet);
  auto scan = nextScan();
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->toScan().ranges.size(), 120u);
}

}  // namespace
}  // namespace tavi_lidar::detail
