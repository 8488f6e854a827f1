// Scan assembly on packets written out byte by byte, without a device.
#include <gtest/gtest.h>
#include <tavi_lidar/lidar_packet.h>

#include <optional>

#include "detail/device/device_impl.h"
#include "detail/device/scan_assembler.h"
#include "support/log_capture.h"
#include "support/scan_packets.h"

namespace tavi_lidar::detail {
namespace {

using tavi_test::points;
using tavi_test::ScanPacket;

// What a completed revolution carried, copied out of the assembler.
struct Scan {
  uint16_t frame_id;
  std::chrono::nanoseconds timestamp;
  LaserScanMeta meta;
  std::vector<uint16_t> ranges;
  std::vector<uint16_t> intensities;
};

class ScanAssembly : public ::testing::Test {
 protected:
  void SetUp() override { assembler_.setBlockCount(18); }

  std::optional<Scan> feedBytes(const std::vector<uint8_t>& bytes) {
    const auto* revolution = assembler_.add(bytes.data(), bytes.size());
    if (revolution == nullptr) {
      return std::nullopt;
    }
    return Scan{revolution->frame_id, revolution->timestamp, revolution->meta, *revolution->ranges,
                *revolution->intensities};
  }
  std::optional<Scan> feed(const ScanPacket& packet) { return feedBytes(packet.bytes()); }

  // Blocks 1..block count with `points_per_block` points each.
  std::optional<Scan> feedRevolution(size_t points_per_block, uint16_t frame_id,
                                     uint16_t start_angle = 0) {
    std::optional<Scan> scan;
    for (size_t block = 1; block <= assembler_.blockCount(); ++block) {
      ScanPacket packet;
      packet.block_index = static_cast<uint8_t>(block);
      packet.frame_id = frame_id;
      packet.start_angle = start_angle;
      packet.end_angle = 35990;
      packet.payload = points(points_per_block, static_cast<uint16_t>(block * 1000));
      scan = feed(packet);
      EXPECT_EQ(scan.has_value(), block == assembler_.blockCount()) << "block " << block;
    }
    return scan;
  }

  ScanAssembler assembler_;
};

TEST_F(ScanAssembly, RevolutionIsCompletedAtTheLastBlock) {
  for (uint8_t block = 1; block < 18; ++block) {
    ScanPacket packet;
    packet.block_index = block;
    packet.payload = points(200, static_cast<uint16_t>(block));
    ASSERT_FALSE(feed(packet)) << "completed at block " << int{block};
  }
  ScanPacket last;
  last.block_index = 18;
  last.frame_id = 4242;
  last.timestamp = 123456789;
  last.angle_resolution = 100;
  last.contaminated_angle = 270;
  last.contaminated_level = 3;
  last.payload = points(200, 18);
  const auto scan = feed(last);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->frame_id, 4242);
  EXPECT_EQ(scan->timestamp, std::chrono::nanoseconds(123456789));  // unscaled
  ASSERT_EQ(scan->ranges.size(), 3600u);
  ASSERT_EQ(scan->intensities.size(), 3600u);
  EXPECT_EQ(scan->meta.scan_size, 3600u);
  EXPECT_DOUBLE_EQ(scan->meta.angle_resolution, 0.1);
  EXPECT_DOUBLE_EQ(scan->meta.contaminated_angle, 270.0);
  EXPECT_EQ(scan->meta.contaminated_level, 3);
  // Block 2's first point: raw range 2, intensity 0; ranges are doubled.
  EXPECT_EQ(scan->ranges[200], 4);
  EXPECT_EQ(scan->intensities[201], 7);
  EXPECT_EQ(assembler_.scanDataSize(), 0u);  // the next revolution starts empty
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

  // The same through a whole revolution.
  ScanPacket packet;
  packet.block_index = 18;
  packet.payload = payload;
  const auto scan = feed(packet);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->ranges, (std::vector<uint16_t>{0x8000, 2, 0xFFFE, 0}));
}

TEST_F(ScanAssembly, ShortPacketsAndEmptyBlocks) {
  const std::vector<uint8_t> short_packet(39, 0);
  try {
    assembler_.add(short_packet.data(), short_packet.size());
    ADD_FAILURE() << "no exception";
  } catch (const LidarPacketParserError& e) {
    EXPECT_STREQ(e.what(), "Packet size too small for header");
  }
  EXPECT_THROW(assembler_.add(nullptr, 100), LidarPacketParserError);

  // Exactly 40 bytes with total length 44: an empty block, still counted as the last one.
  ScanPacket first;
  first.block_index = 1;
  first.payload = points(5);
  ASSERT_FALSE(feed(first));
  ScanPacket empty;
  empty.block_index = 18;
  empty.total_length = 44;
  auto bytes = empty.bytes();
  bytes.resize(40);
  auto scan = feedBytes(bytes);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->ranges.size(), 5u);

  // A total length of 43 or less declares no payload: the last block
  // completes whatever has accumulated.
  ASSERT_FALSE(feed(first));
  ScanPacket tiny = empty;
  tiny.total_length = 43;
  tiny.payload = points(3);  // present, but not declared
  scan = feed(tiny);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->ranges.size(), 5u);
}

TEST_F(ScanAssembly, PayloadPastTheReceivedBytesIsDropped) {
  tavi_test::LogCapture log;
  ScanPacket lying;
  lying.block_index = 18;
  lying.payload = points(10);
  lying.total_length = 40 + 4000 + 4;  // claims far more than arrived
  EXPECT_FALSE(feed(lying));
  EXPECT_EQ(
      log.count(spdlog::level::err, "Scan data payload size 4000 exceeds the 84 received bytes"),
      1u);
  EXPECT_EQ(assembler_.scanDataSize(), 0u);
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
  EXPECT_EQ(assembler_.scanDataSize(), 14405u);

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
  // The revolution under assembly is discarded: the last block completes only itself.
  packet.block_index = 18;
  packet.payload = points(3);
  const auto scan = feed(packet);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->ranges.size(), 3u);
}

TEST_F(ScanAssembly, BlockOneStartsAFreshRevolution) {
  ScanPacket packet;
  packet.block_index = 1;
  packet.payload = points(7);
  feed(packet);
  feed(packet);  // a second block 1 discards the first
  packet.block_index = 18;
  packet.payload = points(2, 500);
  const auto scan = feed(packet);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->ranges.size(), 9u);
  EXPECT_EQ(scan->ranges[7], 1000);
}

TEST_F(ScanAssembly, RunningAnglesKeepTheWidestRange) {
  EXPECT_DOUBLE_EQ(feedRevolution(10, 1, /*start_angle=*/1000)->meta.start_angle, 10.0);
  EXPECT_DOUBLE_EQ(feedRevolution(10, 2, 500)->meta.start_angle, 5.0);
  const auto later = feedRevolution(10, 3, 1000);
  EXPECT_DOUBLE_EQ(later->meta.start_angle, 5.0);
  EXPECT_DOUBLE_EQ(later->meta.end_angle, 359.9);
}

TEST_F(ScanAssembly, WorkModeThreeCompletesAtBlock90) {
  assembler_.setBlockCount(90);
  ScanPacket packet;
  packet.payload = points(40);
  packet.block_index = 1;
  EXPECT_FALSE(feed(packet));
  packet.block_index = 18;
  EXPECT_FALSE(feed(packet));
  packet.block_index = 90;
  const auto scan = feed(packet);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->ranges.size(), 120u);
}

TEST(ScanAssemblyDeathTest, LastBlockWithoutABlockCountIsFatal) {
  ScanAssembler assembler;
  ScanPacket packet;
  packet.block_index = 0;  // equals the unset count
  const auto bytes = packet.bytes();
  EXPECT_DEATH(assembler.add(bytes.data(), bytes.size()), "Check failed: max_scan_block_size_ > 0");
}

}  // namespace
}  // namespace tavi_lidar::detail
