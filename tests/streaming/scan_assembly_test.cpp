// Scan assembly on packets written out byte by byte, without a device.
#include <gtest/gtest.h>
#include <tavi_lidar/lidar_packet.h>

#include <algorithm>
#include <optional>
#include <random>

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
    return Scan{revolution->frame_id, revolution->timestamp, revolution->meta, revolution->ranges(),
                revolution->intensities()};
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

// Points are decoded as their blocks arrive; whatever the block sizes, a
// revolution must equal the decoding of its blocks' bytes laid end to end,
// including points split between two blocks and revolutions that carry more
// or fewer points than their first block promised.
TEST_F(ScanAssembly, PointsEqualTheDecodingOfTheBlocksLaidEndToEnd) {
  struct Case {
    const char* name;
    std::vector<size_t> payload_sizes;  // bytes per block, the last closes the revolution
    uint8_t first_block = 1;
  };
  const std::vector<Case> cases = {
      {"steady: 18 blocks of 200 points", std::vector<size_t>(18, 800)},
      {"points split between blocks", std::vector<size_t>(18, 6)},
      {"1 to 3 bytes and empty blocks", {1, 2, 3, 0, 5, 0, 7, 1, 1, 1, 1, 4}},
      {"first block small: outgrows its promise", {8, 800, 800, 800, 800}},
      {"first block large: fewer points than promised", {800, 8, 8}},
      {"joined mid-revolution", std::vector<size_t>(9, 800), 10},
      {"the most a revolution holds: 3601 points and a byte", {8000, 6405}},
      {"only a trailing byte", {1}},
      {"no payload at all", {0, 0}},
  };
  std::mt19937 random(20261221);
  auto randomBytes = [&](size_t size) {
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes) {
      byte = static_cast<uint8_t>(random());
    }
    return bytes;
  };
  auto check = [&](ScanAssembler& assembler, const char* name, const std::vector<size_t>& sizes,
                   uint8_t first_block) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> laid_end_to_end;
    ScanAssembler::Revolution* revolution = nullptr;
    for (size_t i = 0; i < sizes.size(); ++i) {
      ScanPacket packet;
      packet.block_index = i + 1 == sizes.size() ? 18 : static_cast<uint8_t>(first_block + (i > 0));
      packet.payload = randomBytes(sizes[i]);
      laid_end_to_end.insert(laid_end_to_end.end(), packet.payload.begin(), packet.payload.end());
      const auto bytes = packet.bytes();
      revolution = assembler.add(bytes.data(), bytes.size());
      ASSERT_EQ(revolution != nullptr, i + 1 == sizes.size());
    }
    std::vector<uint16_t> ranges;
    std::vector<uint16_t> intensities;
    DeviceImpl::extractScanData(laid_end_to_end, ranges, intensities);
    EXPECT_EQ(revolution->meta.scan_size, ranges.size());
    EXPECT_EQ(revolution->ranges(), ranges);
    EXPECT_EQ(revolution->intensities(), intensities);
  };
  // Each case on a fresh assembler, then all of them one after the other on
  // one assembler, so that every layout follows every other.
  for (const auto& c : cases) {
    ScanAssembler fresh;
    fresh.setBlockCount(18);
    check(fresh, c.name, c.payload_sizes, c.first_block);
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      check(assembler_, c.name, c.payload_sizes, c.first_block);
    }
  }
  // Random block sizes, within what a revolution holds.
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> sizes(1 + random() % 30);
    size_t total = 0;
    for (auto& size : sizes) {
      size = std::min<size_t>(random() % 1200, kScanAssemblyBufferSize - total);
      total += size;
    }
    check(assembler_, "random block sizes", sizes, 1);
  }
}

// A revolution dropped half way (complete only) leaves no points behind in
// the next one, whatever layout the dropped one had reached.
TEST_F(ScanAssembly, ADroppedRevolutionLeavesNoPointsBehind) {
  assembler_.setCompleteOnly(true);
  ScanPacket packet;
  packet.block_index = 1;
  packet.payload = points(2, 1);
  feed(packet);
  packet.block_index = 2;
  packet.payload = points(1000, 2);  // far past what block 1 promised
  feed(packet);
  packet.block_index = 18;
  EXPECT_FALSE(feed(packet));  // blocks 3 to 17 missing
  const auto scan = feedRevolution(100, 7);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->ranges.size(), 1800u);
  EXPECT_EQ(scan->ranges, feedRevolution(100, 8)->ranges);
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
