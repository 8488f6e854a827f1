// The scan-data header, the point decoding and the block-count rule, on byte
// vectors.
#include "detail/protocol/scan_packet.h"

#include <gtest/gtest.h>

#include "detail/protocol/scan_block_count.h"
#include "support/scan_packets.h"

namespace tavi_lidar::detail {
namespace {

TEST(ScanPacketHeader, EveryFieldAtItsOffset) {
  std::vector<uint8_t> bytes(48, 0);
  // Fields wider than a byte are stored highest byte first: 0x03 and 0x4C at offsets 6 and 7 give
  // 0x034C, or 844, and 0x8C9F at offset 10 gives 35999.
  const std::vector<std::pair<size_t, uint8_t>> fields = {
      {0, 'T'},   {1, 'Q'},   {6, 0x03},  {7, 0x4C},  {8, 0x01},  {9, 0x02},  {10, 0x8C},
      {11, 0x9F}, {12, 0x00}, {13, 0x64}, {15, 0x12}, {16, 0xAB}, {17, 0xCD}, {18, 0x01},
      {19, 0x02}, {20, 0x03}, {21, 0x04}, {28, 0x01}, {29, 0x0E}, {30, 0x07}};
  for (const auto& [offset, value] : fields) {
    bytes[offset] = value;
  }
  // Bytes nothing interprets are left as noise.
  for (size_t offset : {2u, 3u, 4u, 5u, 14u, 22u, 27u, 31u, 39u}) {
    // If the parser took one of these bytes into a field, the exact values expected below would no
    // longer match.
    bytes[offset] = 0xEE;
  }
  const ScanPacketHeader header = parseScanPacketHeader(bytes.data(), bytes.size());
  EXPECT_EQ(header.total_length, 844);
  EXPECT_EQ(header.start_angle, 0x0102);
  EXPECT_EQ(header.end_angle, 35999);
  EXPECT_EQ(header.angle_resolution, 100);
  EXPECT_EQ(header.block_index, 18);
  EXPECT_EQ(header.frame_id, 0xABCD);
  EXPECT_EQ(header.timestamp, 0x01020304u);
  EXPECT_EQ(header.contaminated_angle, 270);
  EXPECT_EQ(header.contaminated_level, 7);
  // 844 minus 40 header bytes and 4 trailer bytes.
  EXPECT_EQ(header.payloadSize(), 800u);
}

TEST(ScanPacketHeader, PayloadSizeFromTheTotalLength) {
  // Totals below 44 give an empty payload; a plain unsigned subtraction would wrap to a huge size
  // instead. 45 is the first total that leaves a byte.
  const std::vector<std::pair<uint16_t, size_t>> cases = {
      {0, 0}, {40, 0}, {43, 0}, {44, 0}, {45, 1}, {844, 800}, {65535, 65491}};
  for (const auto& [total, payload] : cases) {
    ScanPacketHeader header;
    header.total_length = total;
    EXPECT_EQ(header.payloadSize(), payload) << "total length " << total;
    // The stream length never drops below the 40 header bytes, so even a total of 0 moves a reader
    // forward.
    EXPECT_EQ(scanPacketStreamLength(total), std::max<size_t>(total, 40)) << total;
  }
}

TEST(ScanPacketHeader, ShortOrMissingBytesAreRejected) {
  const std::vector<uint8_t> short_packet(39, 0);
  try {
    parseScanPacketHeader(short_packet.data(), short_packet.size());
    ADD_FAILURE() << "no exception";
  } catch (const LidarPacketParserError& e) {
    EXPECT_STREQ(e.what(), "Packet size too small for header");
  }
  try {
    // The size of 100 would be enough, so the null pointer is what gets refused.
    parseScanPacketHeader(nullptr, 100);
    ADD_FAILURE() << "no exception";
  } catch (const LidarPacketParserError& e) {
    EXPECT_STREQ(e.what(), "Null data pointer");
  }
  // Forty zero bytes pass, which shows that the parser checks neither the 'T', 'Q' marker nor the
  // total length; a caller that needs those has to check them itself.
  const std::vector<uint8_t> exactly_header(40, 0);
  EXPECT_NO_THROW(parseScanPacketHeader(exactly_header.data(), exactly_header.size()));
}

TEST(ScanPoints, RangesDoubledAndTruncatedIntensitiesUnchanged) {
  // A point is four bytes, a range and then an intensity, high byte first. The range is doubled
  // within 16 bits: 0x4000 becomes 0x8000, while 0x8001 becomes 0x10002 and keeps 2. The
  // thirteenth byte does not complete a point and is ignored.
  const std::vector<uint8_t> bytes = {0x40, 0x00, 0x12, 0x34, 0x80, 0x01, 0xFF,
                                      0xFF, 0x00, 0x00, 0x00, 0x01, 0x09};
  std::vector<uint16_t> ranges;
  std::vector<uint16_t> intensities;
  decodeScanPoints(bytes.data(), bytes.size(), ranges, intensities);
  EXPECT_EQ(ranges, (std::vector<uint16_t>{0x8000, 2, 0}));
  EXPECT_EQ(intensities, (std::vector<uint16_t>{0x1234, 0xFFFF, 1}));
}

TEST(ScanBlockCount, WorkModeThreeAloneHasNinetyBlocks) {
  EXPECT_EQ(scanBlockCountForWorkMode(3), 90u);
  // 0x03000000 is a 3 with its bytes reversed and counts as another mode, so the mode must be in
  // host order before the call.
  for (uint32_t mode : {0u, 1u, 2u, 4u, 0x03000000u}) {
    EXPECT_EQ(scanBlockCountForWorkMode(mode), 18u) << mode;
  }
}

}  // namespace
}  // namespace tavi_lidar::detail
