/*
 * Checks how command requests are framed and how responses are taken apart, on plain byte vectors.
 * A packet is a nine-byte header, the payload and one CRC byte over all that precedes it, with the
 * CRC length reduced to eight bits. Acceptance has three outcomes: an exception for null data, a
 * packet below the header size or a wrong CRC; an empty optional for a length field that is too
 * large or does not fit; otherwise the payload.
 */
#include "detail/protocol/command_packet.h"

#include <gtest/gtest.h>
#include <tavi_lidar/command_interface.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "support/log_capture.h"

namespace tavi_lidar::detail {
namespace {

// A response with the given payload length field and payload, closed by its CRC.
std::vector<uint8_t> response(uint16_t length_field, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> packet(9 + payload.size() + 1);
  // The length field is taken from the argument, not from the payload, so a test can build a
  // packet that contradicts itself and still has a valid CRC.
  const uint8_t head[] = {0x01,
                          0xFE,
                          0x00,
                          static_cast<uint8_t>(length_field >> 8),
                          static_cast<uint8_t>(length_field),
                          0x02,
                          0x09,
                          0x00,
                          0x00};
  std::copy(std::begin(head), std::end(head), packet.begin());
  std::copy(payload.begin(), payload.end(), packet.begin() + 9);
  packet.back() = calcCrc8(packet.data(), static_cast<uint8_t>(packet.size() - 1));
  return packet;
}

TEST(CommandRequest, FramesReadOfSerialNumber) {
  const std::vector<uint8_t> payload(64, 0);
  // A read request carries 64 zero bytes here, so the length field is 0x0040 and the packet has 9
  // + 64 + 1 = 74 bytes. The command code 0x0209 follows the length, high byte first.
  const auto packet = buildCommandRequest(0x209, payload.data(), payload.size());
  ASSERT_EQ(packet.size(), 74u);
  const std::vector<uint8_t> head(packet.begin(), packet.begin() + 9);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x01, 0xFE, 0x01, 0x00, 0x40, 0x02, 0x09, 0x00, 0x00}));
  EXPECT_EQ(packet.back(), calcCrc8(packet.data(), 73));
}

TEST(CommandRequest, EmptyPayloadIsTenBytes) {
  // A null pointer is accepted together with size zero.
  const auto packet = buildCommandRequest(0x10F, nullptr, 0);
  const std::vector<uint8_t> expected_head = {0x01, 0xFE, 0x01, 0x00, 0x00, 0x01, 0x0F, 0x00, 0x00};
  ASSERT_EQ(packet.size(), 10u);
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 9), expected_head);
  EXPECT_EQ(packet[9], calcCrc8(expected_head.data(), 9));
}

TEST(CommandRequest, CrcFollowsTheEightBitLengthRule) {
  const std::vector<uint8_t> payload(300, 0xA5);
  const auto packet = buildCommandRequest(0x10A, payload.data(), payload.size());
  ASSERT_EQ(packet.size(), 310u);
  // The CRC length is an 8-bit number: 309 mod 256 is 53, so the closing byte covers the first 53
  // bytes of this packet. Sender and receiver have to apply the same reduction.
  EXPECT_EQ(packet.back(), calcCrc8(packet.data(), static_cast<uint8_t>(309 % 256)));
}

TEST(CommandResponse, RejectsMalformedPacketsWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool null_data;
    const char* error;
  };
  // Length field and payload agree, so the inverted CRC byte is the one reason for refusal.
  auto bad_crc = response(2, {0x01, 0x02});
  bad_crc.back() ^= 0xFF;
  const Case cases[] = {
      {"null data", {}, true, "Null data pointer"},
      {"eight bytes", {0x01, 0xFE, 0, 0, 0, 0, 0, 0}, false, "Packet size too small for header"},
      {"bad crc", bad_crc, false, "Invalid command response packet CRC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The null row also has size zero, so its text shows that the pointer is checked before the
      // size.
      acceptCommandResponse(c.null_data ? nullptr : c.bytes.data(), c.bytes.size());
      ADD_FAILURE() << "no exception";
    } catch (const LidarPacketParserError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(CommandResponse, PayloadLimitIs128Bytes) {
  tavi_test::LogCapture log;
  const auto at_limit = response(128, std::vector<uint8_t>(128, 7));
  const auto accepted = acceptCommandResponse(at_limit.data(), at_limit.size());
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->size(), 128u);
  EXPECT_EQ(log.lines().size(), 0u);

  // The packet is consistent and its CRC matches, so the refusal comes from the limit alone. It is
  // logged and returned as an empty optional, not thrown.
  const auto too_large = response(129, std::vector<uint8_t>(129, 7));
  EXPECT_FALSE(acceptCommandResponse(too_large.data(), too_large.size()).has_value());
  EXPECT_EQ(log.count(spdlog::level::err, "Command response data size too large: 129"), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(CommandResponse, PayloadMustLieWithinTheReceivedBytes) {
  // Nine bytes: header of which the last byte is the CRC of the first eight.
  std::vector<uint8_t> nine = {0x01, 0xFE, 0x00, 0x00, 0x00, 0x02, 0x09, 0x00};
  nine.push_back(calcCrc8(nine.data(), 8));
  const auto empty = acceptCommandResponse(nine.data(), nine.size());
  ASSERT_TRUE(empty.has_value());
  // An accepted response without payload is an engaged optional holding nothing, which callers
  // must keep apart from a refused one.
  EXPECT_TRUE(empty->empty());

  std::vector<uint8_t> claims_one = {0x01, 0xFE, 0x00, 0x00, 0x01, 0x02, 0x09, 0x00};
  claims_one.push_back(calcCrc8(claims_one.data(), 8));
  // The single payload byte would lie at index 9, one past the end of these nine bytes.
  EXPECT_FALSE(acceptCommandResponse(claims_one.data(), claims_one.size()).has_value());

  // A length field far beyond the datagram is refused without reading past it.
  auto short_packet = response(100, {0x01, 0x02});
  EXPECT_FALSE(acceptCommandResponse(short_packet.data(), short_packet.size()).has_value());
}

TEST(CommandResponse, ReturnsThePayloadBytes) {
  const auto packet = response(4, {0x00, 0x00, 0x03, 0x84});
  const auto payload = acceptCommandResponse(packet.data(), packet.size());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(std::vector<uint8_t>(payload->begin(), payload->end()),
            (std::vector<uint8_t>{0x00, 0x00, 0x03, 0x84}));
}

}  // namespace
}  // namespace tavi_lidar::detail
