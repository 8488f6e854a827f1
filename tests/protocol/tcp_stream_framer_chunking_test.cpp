// Framing must not depend on how the TCP stream is cut. Streams from a seeded
// generator are fed whole and cut at random: a stream of valid packets comes
// out exactly as it went in, whatever their payloads hold (markers, whole
// packets with a valid CRC); a stream with garbage in it comes out the same
// however it is cut. A failure names the seed that rebuilds its stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "detail/protocol/tcp_stream_framer.h"
#include "support/log_capture.h"
#include "support/scan_packets.h"

namespace tavi_lidar::detail {
namespace {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

struct Outcome {
  Packets packets;
  uint64_t resynchronisations = 0;
  size_t buffered = 0;
  bool operator==(const Outcome&) const = default;
};

// "3 packets (14, 844, 133 bytes), 1 resynchronisation, 0 bytes kept"
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.packets.size() << " packets (";
  for (size_t i = 0; i < o.packets.size(); ++i) {
    *os << (i ? ", " : "") << o.packets[i].size();
  }
  *os << " bytes), " << o.resynchronisations << " resynchronisations, " << o.buffered
      << " bytes kept";
}

// Feeds `stream` in pieces of the given sizes (the last piece takes the rest).
Outcome feed(const Bytes& stream, const std::vector<size_t>& pieces) {
  TcpStreamFramer framer;
  Outcome out;
  auto collect = [&](const uint8_t* data, size_t size) {
    out.packets.emplace_back(data, data + size);
  };
  size_t at = 0;
  for (size_t piece : pieces) {
    if (at == stream.size()) {
      break;
    }
    const size_t size = std::min(piece, stream.size() - at);
    framer.push(stream.data() + at, size, collect);
    at += size;
  }
  if (at < stream.size()) {
    framer.push(stream.data() + at, stream.size() - at, collect);
  }
  out.resynchronisations = framer.resynchronisations();
  out.buffered = framer.buffered();
  return out;
}

Outcome feedWhole(const Bytes& stream) {
  return feed(stream, {stream.size()});
}

Outcome feedInPiecesOf(const Bytes& stream, size_t size) {
  return feed(stream, std::vector<size_t>(stream.size() / size + 1, size));
}

Bytes concat(const Packets& parts) {
  Bytes out;
  for (const auto& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

void put(Bytes& into, size_t at, const Bytes& what) {
  for (size_t i = 0; i < what.size() && at + i < into.size(); ++i) {
    into[at + i] = what[i];
  }
}

// Streams of answers and scan packets whose bytes are full of what could be
// taken for packet starts, garbage of every shape, and ways to cut them.
class StreamMaker {
 public:
  explicit StreamMaker(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool percent(size_t p) { return below(100) < p; }
  uint8_t byte() { return static_cast<uint8_t>(below(256)); }

  // Bytes as a payload may hold them: random, with markers, length fields a
  // packet could have and whole packets that close with a valid CRC planted
  // at random places (the end included, where they run out).
  Bytes payload(size_t size) {
    static constexpr uint8_t kLikely[] = {0x01, 0xFE, 'T', 'Q', 0x00};
    Bytes out(size);
    for (auto& b : out) {
      b = percent(20) ? kLikely[below(sizeof(kLikely))] : byte();
    }
    if (size == 0) {
      return out;
    }
    for (size_t plants = below(5); plants > 0; --plants) {
      const size_t at = percent(20) ? size - std::min(size, 1 + below(12)) : below(size);
      put(out, at, plantable());
    }
    return out;
  }

  Bytes answer() {
    static constexpr size_t kSizes[] = {0, 1, 4, 8, 64, 123, 127, 128};
    const size_t size = percent(50) ? kSizes[below(std::size(kSizes))] : below(129);
    return tavi_test::commandResponse(static_cast<uint16_t>(below(0x10000)), payload(size));
  }

  Bytes scan() {
    tavi_test::ScanPacket packet;
    packet.start_angle = static_cast<uint16_t>(below(0x10000));
    packet.end_angle = static_cast<uint16_t>(below(0x10000));
    packet.block_index = byte();
    packet.frame_id = static_cast<uint16_t>(below(0x10000));
    packet.timestamp = static_cast<uint32_t>(below(0x100000000));
    size_t size = below(1200);
    if (percent(3)) {
      size = 14405 - below(3) * below(5000);  // up to a whole revolution
    }
    packet.payload = payload(size);
    if (size == 0 && percent(30)) {
      packet.total_length = static_cast<int>(40 + below(4));  // a header and no more
    }
    Bytes bytes = packet.bytes();
    if (packet.total_length >= 0) {
      bytes.resize(static_cast<size_t>(packet.total_length));
    }
    // The bytes nothing interprets, the trailer included, hold anything.
    static constexpr size_t kFree[] = {2,  3,  4,  5,  14, 22, 23, 24, 25, 26,
                                       27, 31, 32, 33, 34, 35, 36, 37, 38, 39};
    for (size_t at : kFree) {
      bytes[at] = percent(30) ? (percent(50) ? 'T' : 0x01) : byte();
    }
    if (bytes.size() >= 44 + size) {
      for (size_t at = bytes.size() - 4; at < bytes.size(); ++at) {
        bytes[at] = byte();
      }
    }
    return bytes;
  }

  Bytes packet() { return percent(40) ? answer() : scan(); }

  Packets validPackets() {
    Packets packets(1 + below(25));
    for (auto& p : packets) {
      p = packet();
    }
    return packets;
  }

  Bytes junk() {
    switch (below(9)) {
      case 0: {  // bytes that start nothing, or might
        Bytes out(1 + below(40));
        for (auto& b : out) {
          b = percent(10) ? (percent(50) ? 'T' : 0x01) : byte();
        }
        return out;
      }
      case 1:  // the start of a scan header with any length
        return cut(strayScanHeader(), 2 + below(11));
      case 2:  // the start of an answer with any length
        return cut(strayAnswerHeader(), 2 + below(8));
      case 3: {  // a packet cut short
        Bytes p = packet();
        return cut(p, 1 + below(p.size() - 1));
      }
      case 4: {  // an answer with a wrong CRC
        Bytes p = answer();
        p.back() ^= static_cast<uint8_t>(1 + below(255));
        return p;
      }
      case 5: {  // a scan packet claiming more than it holds
        Bytes p = scan();
        const size_t claim = p.size() + 1 + below(percent(50) ? 60 : 20000);
        p[6] = static_cast<uint8_t>(std::min<size_t>(claim, 0xFFFF) >> 8);
        p[7] = static_cast<uint8_t>(std::min<size_t>(claim, 0xFFFF));
        return p;
      }
      case 6:  // half a marker
        return {percent(50) ? uint8_t{'T'} : uint8_t{0x01}};
      case 7: {  // a scan packet a few bytes short: its claim reaches into what follows
        Bytes p = scan();
        return cut(p, p.size() - 1 - below(3));
      }
      default:
        return plantable();
    }
  }

  Bytes streamWithJunk() {
    Packets parts(1 + below(30));
    for (auto& p : parts) {
      p = percent(35) ? junk() : packet();
    }
    return concat(parts);
  }

  // Sizes of the pieces a stream arrives in: all small, all large or mixed.
  std::vector<size_t> pieces(size_t stream_size) {
    static constexpr size_t kLargest[] = {1, 2, 3, 8, 26, 64, 900, 20000};
    const size_t largest = kLargest[below(std::size(kLargest))];
    std::vector<size_t> out;
    for (size_t total = 0; total < stream_size;) {
      const size_t piece = 1 + below(percent(10) ? 20000 : largest);
      out.push_back(piece);
      total += piece;
    }
    return out;
  }

 private:
  Bytes cut(Bytes bytes, size_t size) {
    bytes.resize(std::min(size, bytes.size()));
    return bytes;
  }

  uint16_t length() {
    switch (below(4)) {
      case 0:
        return static_cast<uint16_t>(below(129));  // what an answer may claim
      case 1:
        return static_cast<uint16_t>(40 + below(1200));  // what a scan packet may claim
      case 2:
        return static_cast<uint16_t>(14440 + below(20));
      default:
        return static_cast<uint16_t>(below(0x10000));
    }
  }

  Bytes strayScanHeader() {
    Bytes out = {'T', 'Q', byte(), byte(), byte(), byte()};
    const uint16_t claim = length();
    out.push_back(static_cast<uint8_t>(claim >> 8));
    out.push_back(static_cast<uint8_t>(claim));
    for (int i = 0; i < 4; ++i) {
      out.push_back(byte());
    }
    return out;
  }

  Bytes strayAnswerHeader() {
    const uint16_t claim = length();
    return {0x01,
            0xFE,
            byte(),
            static_cast<uint8_t>(claim >> 8),
            static_cast<uint8_t>(claim),
            byte(),
            byte(),
            byte(),
            byte()};
  }

  // What could be taken for the start of a packet, or is a whole one.
  Bytes plantable() {
    switch (below(5)) {
      case 0:
        return strayScanHeader();
      case 1:
        return strayAnswerHeader();
      case 2: {  // an answer that closes with its CRC
        Bytes inner(below(20));
        for (auto& b : inner) {
          b = byte();
        }
        return tavi_test::commandResponse(static_cast<uint16_t>(below(0x10000)), inner);
      }
      case 3: {  // a small scan packet
        tavi_test::ScanPacket packet;
        packet.block_index = byte();
        packet.payload = tavi_test::points(below(8), static_cast<uint16_t>(below(0x10000)));
        return packet.bytes();
      }
      default:
        return percent(50) ? Bytes{'T', 'Q'} : Bytes{0x01, 0xFE};
    }
  }

  std::mt19937_64 rng_;
};

constexpr uint64_t kFirstSeed = 20261221;

// A scan packet carries no checksum, so one that holds something like a
// packet start is handed on once the first bytes behind it show whether a
// packet follows. The two bytes of a marker close every stream here.
const Bytes kNextMarker = {0x01, 0xFE};

TEST(TcpStreamFramerChunking, ValidPacketsComeOutAsTheyWentInHoweverTheStreamIsCut) {
  tavi_test::LogCapture log;  // the framer logs nothing for these streams
  for (uint64_t seed = kFirstSeed; seed < kFirstSeed + 300; ++seed) {
    StreamMaker maker(seed);
    const Packets packets = maker.validPackets();
    const Bytes stream = concat(packets);
    Bytes closed = stream;
    closed.insert(closed.end(), kNextMarker.begin(), kNextMarker.end());
    const Outcome expected{packets, 0, kNextMarker.size()};

    const Outcome whole = feedWhole(stream);
    const bool all_out = whole.packets == packets;
    const bool last_waits =
        whole.packets.size() + 1 == packets.size() &&
        std::equal(whole.packets.begin(), whole.packets.end(), packets.begin()) &&
        packets.back()[0] == 'T' && whole.buffered == packets.back().size();
    ASSERT_TRUE(all_out || last_waits)
        << "seed " << seed << ": " << whole.packets.size() << " of " << packets.size()
        << " packets handed on from the whole stream";
    ASSERT_EQ(feedWhole(closed), expected) << "seed " << seed << ", whole";
    for (int cutting = 0; cutting < 4; ++cutting) {
      const auto pieces = maker.pieces(closed.size());
      ASSERT_EQ(feed(closed, pieces), expected)
          << "seed " << seed << ", cutting " << cutting << " (" << pieces.size() << " pieces)";
    }
    ASSERT_EQ(feedInPiecesOf(closed, 1), expected) << "seed " << seed << ", bytes one by one";
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(TcpStreamFramerChunking, GarbageComesOutTheSameHoweverTheStreamIsCut) {
  tavi_test::LogCapture log;
  for (uint64_t seed = kFirstSeed; seed < kFirstSeed + 400; ++seed) {
    StreamMaker maker(seed);
    const Bytes stream = maker.streamWithJunk();
    const Outcome whole = feedWhole(stream);
    for (int cutting = 0; cutting < 4; ++cutting) {
      const auto pieces = maker.pieces(stream.size());
      ASSERT_EQ(feed(stream, pieces), whole)
          << "seed " << seed << ", cutting " << cutting << " (" << pieces.size() << " pieces)";
    }
    ASSERT_EQ(feedInPiecesOf(stream, 1), whole) << "seed " << seed << ", bytes one by one";
  }
}

// Streams met before, each fed whole and in every piece size up to 64 bytes.
TEST(TcpStreamFramerChunking, KnownStreamsComeOutTheSameInEveryPieceSize) {
  using tavi_test::commandResponse;
  // A 133-byte answer whose payload holds a 15-byte answer with a valid CRC.
  const Bytes inner = commandResponse(0x205, {0x00, 0x00, 0x03, 0x84, 0x00});
  Bytes outer_payload(123, 0x20);
  put(outer_payload, 10, inner);
  const Bytes outer = commandResponse(0x209, outer_payload);
  const Packets answers = {commandResponse(0x20B, {1, 2, 3, 4}), outer,
                           commandResponse(0x205, {0x00, 0x00, 0x04, 0xB0})};
  // A scan packet that holds an answer, then junk.
  tavi_test::ScanPacket holding;
  holding.block_index = 7;
  holding.payload = tavi_test::points(60);
  put(holding.payload, 100, inner);
  const Bytes junk = {0x00, 0x13, 0x37, 0x01, 0x02};
  struct Case {
    const char* name;
    Bytes stream;
    const Packets* valid;  // the packets the stream is made of, if it is
  };
  const std::vector<Case> cases = {
      {"answers, one holding a smaller answer", concat(answers), &answers},
      {"junk after a scan packet that holds an answer", concat({holding.bytes(), junk}), nullptr},
      {"junk after a scan packet that holds a marker and an answer",
       [&] {
         tavi_test::ScanPacket both = holding;
         put(both.payload, 20, {'T', 'Q'});
         return concat({both.bytes(), junk, answers[0]});
       }(),
       nullptr},
  };
  for (const auto& c : cases) {
    const Outcome whole = feedWhole(c.stream);
    if (c.valid != nullptr) {
      EXPECT_EQ(whole.packets, *c.valid) << c.name;
    }
    for (size_t size = 1; size <= 64; ++size) {
      EXPECT_EQ(feedInPiecesOf(c.stream, size), whole) << c.name << ", pieces of " << size;
    }
  }
}

}  // namespace
}  // namespace tavi_lidar::detail
