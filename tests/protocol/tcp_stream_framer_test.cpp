// Cutting a TCP byte stream into packets, on byte vectors: merged and split
// chunks, garbage between packets, and what is kept between chunks.
#include "detail/protocol/tcp_stream_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/scan_packets.h"

namespace tavi_lidar::detail {
namespace {

using Bytes = std::vector<uint8_t>;
using tavi_test::commandResponse;
using tavi_test::points;
using tavi_test::ScanPacket;

constexpr const char* kSkipLine =
    "Unexpected bytes in the TCP stream; skipping to the next packet marker";

Bytes scanPacket(uint8_t block, size_t point_count, int total_length = -1) {
  ScanPacket packet;
  packet.block_index = block;
  packet.frame_id = 77;
  packet.payload = points(point_count, static_cast<uint16_t>(block * 100));
  packet.total_length = total_length;
  Bytes bytes = packet.bytes();
  if (total_length >= 0) {
    bytes.resize(
        static_cast<size_t>(std::max(total_length, 40)));  // what the length field declares
  }
  return bytes;
}

// Feeds `stream` in chunks of `chunk` bytes (0: all at once) and returns the
// packets handed on.
std::vector<Bytes> frame(TcpStreamFramer& framer, const Bytes& stream, size_t chunk) {
  std::vector<Bytes> packets;
  auto collect = [&](const uint8_t* data, size_t size) { packets.emplace_back(data, data + size); };
  const size_t step = chunk == 0 ? stream.size() : chunk;
  for (size_t at = 0; at < stream.size(); at += step) {
    framer.push(stream.data() + at, std::min(step, stream.size() - at), collect);
  }
  return packets;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

const std::vector<size_t> kChunkSizes = {0, 1, 2, 3, 5, 7, 8, 9, 10, 39, 40, 41, 843, 844, 845};

// Packets of every kind and edge length, the last one ordinary.
std::vector<Bytes> knownPackets() {
  Bytes text_answer = commandResponse(0x209, {'T', 'Q', '4', '1', '0', 0x01, 0xFE});
  ScanPacket with_marker;  // "TQ" inside its payload
  with_marker.block_index = 3;
  with_marker.payload = {0x54, 0x51, 0x00, 0x10, 0x01, 0xFE, 0x00, 0x20};
  return {
      commandResponse(0x205, {0x00, 0x00, 0x03, 0x84}),
      scanPacket(1, 200),
      scanPacket(2, 0, 40),  // header only
      scanPacket(2, 0, 42),
      scanPacket(2, 1, 45),  // one payload byte, no trailer
      commandResponse(0x101, {}),
      text_answer,
      with_marker.bytes(),
      scanPacket(18, 200),
  };
}

TEST(TcpStreamFramer, CutsMergedAndSplitChunksIntoThePackets) {
  const auto expected = knownPackets();
  const Bytes stream = concat(expected);
  for (size_t chunk : kChunkSizes) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk));
    tavi_test::LogCapture log;
    TcpStreamFramer framer;
    EXPECT_EQ(frame(framer, stream, chunk), expected);
    EXPECT_EQ(framer.buffered(), 0u);
    EXPECT_EQ(framer.resynchronisations(), 0u);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(TcpStreamFramer, KeepsAPartialPacketUntilTheRestArrives) {
  const Bytes packet = scanPacket(5, 200);
  TcpStreamFramer framer;
  EXPECT_TRUE(frame(framer, Bytes(packet.begin(), packet.begin() + 5), 0).empty());
  EXPECT_EQ(framer.buffered(), 5u);
  EXPECT_TRUE(frame(framer, Bytes(packet.begin() + 5, packet.end() - 1), 0).empty());
  EXPECT_EQ(framer.buffered(), packet.size() - 1);
  EXPECT_EQ(frame(framer, Bytes(packet.end() - 1, packet.end()), 0), std::vector<Bytes>{packet});
  EXPECT_EQ(framer.buffered(), 0u);
}

// A new connection starts a new stream: what was kept of the old one is
// dropped, and does not join the bytes that follow.
TEST(TcpStreamFramer, ResetDropsWhatIsKept) {
  const Bytes packet = scanPacket(5, 200);
  const Bytes answer = commandResponse(0x205, {0x00, 0x00, 0x04, 0xB0});
  TcpStreamFramer framer;
  EXPECT_TRUE(frame(framer, Bytes(packet.begin(), packet.begin() + 100), 0).empty());
  framer.reset();
  EXPECT_EQ(framer.buffered(), 0u);
  EXPECT_EQ(frame(framer, concat({answer, packet}), 0), (std::vector<Bytes>{answer, packet}));
  EXPECT_EQ(framer.resynchronisations(), 0u);
}

struct GarbageCase {
  const char* name;
  Bytes garbage;
};

// Garbage of every shape between packets: each run is skipped with one error
// line, and every packet around it comes through intact. (A lone packet
// between two runs of garbage that look like packet starts is beyond
// telling apart from them.)
TEST(TcpStreamFramer, ResynchronisesOnTheNextMarkerAfterGarbage) {
  const std::vector<GarbageCase> cases = {
      {"one zero byte", {0x00}},
      {"a long run", Bytes(5000, 0x33)},
      {"unknown marker with markers at its end",
       {'J', 'U', 'N', 'K', 0x00, 0x01, 0x02, 0x03, 0xFF, 0xFE, 0x01, 0x54, 0x51, 0x00}},
      {"a scan header cut short, claiming 844 bytes",
       {'T', 'Q', 0x00, 0x01, 0x00, 0x00, 0x03, 0x4C, 0x00, 0x00, 0x07, 0xC6}},
      {"a response header cut short", {0x01, 0xFE, 0x01, 0x00, 0x04}},
      {"a lone first marker byte", {'T', 'x', 0x01, 0x02}},
      {"a response with a wrong CRC",
       [] {
         Bytes bad = commandResponse(0x205, {1, 2, 3, 4});
         bad.back() ^= 0xFF;
         return bad;
       }()},
  };
  const Bytes first = scanPacket(1, 200);
  ScanPacket holding_markers;  // real, with both markers inside its payload
  holding_markers.block_index = 2;
  holding_markers.payload = points(100);
  holding_markers.payload[41] = 0x54;
  holding_markers.payload[42] = 0x51;
  holding_markers.payload[201] = 0x01;
  holding_markers.payload[202] = 0xFE;
  const Bytes second = holding_markers.bytes();
  const Bytes answer = commandResponse(0x205, {0x00, 0x00, 0x04, 0xB0});
  const Bytes third = scanPacket(3, 150);
  for (const auto& c : cases) {
    // A packet after garbage is followed by a packet; the one holding
    // markers is followed by garbage.
    const Bytes stream =
        concat({c.garbage, first, second, c.garbage, answer, third, c.garbage, first, third});
    for (size_t chunk : {0u, 1u, 7u, 844u}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      tavi_test::LogCapture log;
      TcpStreamFramer framer;
      EXPECT_EQ(frame(framer, stream, chunk),
                (std::vector<Bytes>{first, second, answer, third, first, third}));
      EXPECT_EQ(framer.resynchronisations(), 3u);
      EXPECT_EQ(log.count(spdlog::level::err, kSkipLine), 3u);
      EXPECT_EQ(log.lines().size(), 3u);
    }
  }
}

TEST(TcpStreamFramer, ScanPacketHoldingAMarkerWaitsForWhatFollows) {
  ScanPacket packet;
  packet.block_index = 18;
  // "TQ" with a length field a real packet could have (48).
  packet.payload = {0x54, 0x51, 0x00, 0x10, 0x00, 0x00, 0x00, 0x30};
  const Bytes bytes = packet.bytes();
  TcpStreamFramer framer;
  EXPECT_TRUE(frame(framer, bytes, 0).empty());
  EXPECT_EQ(framer.buffered(), bytes.size());
  // The first byte of a marker does not decide yet; the second does.
  const Bytes next = scanPacket(1, 10);
  EXPECT_TRUE(frame(framer, Bytes(next.begin(), next.begin() + 1), 0).empty());
  EXPECT_EQ(frame(framer, Bytes(next.begin() + 1, next.begin() + 2), 0), std::vector<Bytes>{bytes});
  // An ordinary packet at the end goes on at once.
  EXPECT_EQ(frame(framer, Bytes(next.begin() + 2, next.end()), 0), std::vector<Bytes>{next});
}

// A stray marker in garbage reads its length from the bytes behind it. A
// claim no packet this library uses could make is refused from the header
// alone; a usable claim holds the packets behind it until that many bytes
// have come (at most one answer's or one revolution's worth), then they come
// through intact, in any chunking.
TEST(TcpStreamFramer, StrayMarkerHoldsThePacketsBehindItNoLongerThanAUsableLength) {
  const Bytes answer = commandResponse(0x205, {0x00, 0x00, 0x04, 0xB0});
  const Bytes scan1 = scanPacket(1, 200);
  const Bytes scan2 = scanPacket(2, 200);
  const Bytes next_marker = {scan2[0], scan2[1]};
  const Bytes claims_100 = {0x01, 0xFE, 0x01, 0x00, 0x5A};
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> expected;  // handed on once the stream has come
  };
  const std::vector<Case> cases = {
      // Idle: nothing but the answer follows the stray marker.
      {"half a command marker before an answer", concat({{0x01, 0xFE}, answer}), {answer}},
      {"a scan start claiming 65535 bytes before an answer",
       concat({{'T', 'Q', 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF}, answer}),
       {answer}},
      {"a command start claiming 100 bytes before an answer and a scan packet",
       concat({claims_100, answer, scan1, next_marker}),
       {answer, scan1}},
      // Streaming.
      {"half a command marker between scan packets",
       concat({scan1, {0x01, 0xFE}, scan2, next_marker}),
       {scan1, scan2}},
      {"a command start claiming 65535 bytes between scan packets",
       concat({scan1, {0x01, 0xFE, 0x01, 0xFF, 0xFF}, scan2, next_marker}),
       {scan1, scan2}},
      {"a command start claiming 100 bytes between scan packets",
       concat({scan1, claims_100, scan2, next_marker}),
       {scan1, scan2}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {0u, 1u, 3u, 7u, 844u}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      tavi_test::LogCapture log;
      TcpStreamFramer framer;
      EXPECT_EQ(frame(framer, c.stream, chunk), c.expected);
      EXPECT_EQ(framer.resynchronisations(), 1u);
      EXPECT_EQ(log.count(spdlog::level::err, kSkipLine), 1u);
    }
  }
  // Until the 100 claimed bytes have come, the answer behind the claim waits:
  // they could still make an answer that holds it.
  TcpStreamFramer framer;
  EXPECT_TRUE(frame(framer, concat({claims_100, answer}), 0).empty());
  EXPECT_EQ(framer.buffered(), claims_100.size() + answer.size());
}

// A scan packet this library can use is waited for even when a command packet
// that closes with its CRC lies inside it: scan data often holds command
// markers, and cutting a real packet there would lose its points. Once whole,
// it waits for the first bytes behind it, which tell a real packet (a packet
// follows) from a false start that swallowed the answer (garbage follows).
TEST(TcpStreamFramer, PartialScanPacketIsWaitedForDespiteAnAnswerInside) {
  const Bytes answer = commandResponse(0x205, {0x00, 0x00, 0x04, 0xB0});
  ScanPacket packet;
  packet.block_index = 4;
  packet.payload = points(100);
  std::copy(answer.begin(), answer.end(), packet.payload.begin() + 20);
  const Bytes bytes = packet.bytes();
  const Bytes next = scanPacket(5, 10);
  const size_t cut = 40 + 20 + answer.size();  // right behind the inner answer
  TcpStreamFramer framer;
  EXPECT_TRUE(
      frame(framer, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)), 0).empty());
  EXPECT_TRUE(frame(framer, Bytes(bytes.begin() + static_cast<long>(cut), bytes.end()), 0).empty());
  EXPECT_EQ(frame(framer, next, 0), (std::vector<Bytes>{bytes, next}));
  EXPECT_EQ(framer.resynchronisations(), 0u);
  // Behind garbage, the answer inside wins.
  TcpStreamFramer behind_garbage;
  EXPECT_EQ(frame(behind_garbage, concat({bytes, {0x00, 0x13}}), 0), std::vector<Bytes>{answer});
}

TEST(TcpStreamFramer, KeepsLessThanItsWindowWhateverTheLengthFieldsClaim) {
  // Claims no usable packet makes are refused at once: nothing is kept.
  for (const Bytes& claim :
       {Bytes{0x01, 0xFE, 0x01, 0xFF, 0xFF}, Bytes{'T', 'Q', 0, 0, 0, 0, 0xFF, 0xFF}}) {
    TcpStreamFramer framer;
    frame(framer, concat({claim, Bytes(4096, 0x00)}), 0);
    EXPECT_EQ(framer.buffered(), 0u);
    EXPECT_EQ(framer.resynchronisations(), 1u);
  }
  // The longest usable scan claim with another one at its last byte, then
  // garbage for ever: what is kept stays bounded.
  const size_t longest = TcpStreamFramer::kMaxUsableScanPacket;
  Bytes claims(2 * longest + 100, 0x00);
  for (size_t at : {size_t{0}, longest - 1}) {
    claims[at] = 'T';
    claims[at + 1] = 'Q';
    claims[at + 6] = static_cast<uint8_t>(longest >> 8);
    claims[at + 7] = static_cast<uint8_t>(longest);
  }
  TcpStreamFramer framer;
  std::vector<Bytes> packets;
  size_t most = 0;
  for (size_t at = 0; at < claims.size(); at += 4096) {
    const size_t size = std::min<size_t>(4096, claims.size() - at);
    framer.push(claims.data() + at, size, [&](const uint8_t* data, size_t length) {
      packets.emplace_back(data, data + length);
    });
    most = std::max(most, framer.buffered());
  }
  EXPECT_GE(most, 2 * longest - 4096);  // the inner claim was kept until it was decided
  EXPECT_LT(most, TcpStreamFramer::kWindow);
  // Nothing inside proves the outer claim false: it is taken for what it
  // claims, and the zeros behind start no packet.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), longest);
  EXPECT_EQ(framer.buffered(), 0u);
}

}  // namespace
}  // namespace tavi_lidar::detail
