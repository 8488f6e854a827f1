// The simulator's own encoders and decoders against byte vectors written out
// here: CRC-8 with its 8-bit length rule, requests, responses, scan packets
// and the discovery answer.

#include <gtest/gtest.h>
#include <tavi_lidar_sim/mdns_wire.h>
#include <tavi_lidar_sim/sim_wire.h>

#include <string>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace tavi_lidar_sim;

TEST(SimulatorCrc, MatchesKnownValues) {
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(crc8(abc.data(), abc.size()), 0x12);
  // With length 0 the pointer is not read and the result is the starting value, 0.
  EXPECT_EQ(crc8(nullptr, 0), 0x00);
  const Bytes one = {0x01};
  const Bytes two = {0x02};
  EXPECT_EQ(crc8(one.data(), 1), 0x4D);
  // The input bit sits one place higher than in 0x01, so the result is 0x4D shifted by one, 0x9A.
  EXPECT_EQ(crc8(two.data(), 1), 0x9A);
  // 300 bytes: the packet CRC covers only the first 300 mod 256 = 44.
  Bytes long_input(300, 0x5A);
  EXPECT_EQ(packetCrc(long_input.data(), 300), crc8(long_input.data(), 44));
  // Shows that the two lengths really give different values for this input. If they were equal,
  // the check above could not tell a 44-byte CRC from a 300-byte one.
  EXPECT_NE(packetCrc(long_input.data(), 300), crc8(long_input.data(), 300));
}

TEST(SimulatorFraming, EncodesRequestsAndResponses) {
  // Nine bytes of header, four of payload and the CRC. The payload length 4 and the code 0x109 are
  // written high byte first.
  EXPECT_EQ(
      encodeRequest(0x109, {0x54, 0x41, 0x56, 0x49}),
      (Bytes{0x01, 0xFE, 0x01, 0x00, 0x04, 0x01, 0x09, 0x00, 0x00, 0x54, 0x41, 0x56, 0x49, 0x58}));
  EXPECT_EQ(
      encodeResponse(0x205, {0x00, 0x00, 0x03, 0x84}),
      (Bytes{0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x03, 0x84, 0xD9}));
  const Bytes serial_request = encodeRequest(0x209, Bytes(64, 0x00));
  // 9 + 64 + 1 = 74 bytes, with the length field holding 0x40 for the 64 payload bytes.
  ASSERT_EQ(serial_request.size(), 74u);
  EXPECT_EQ(Bytes(serial_request.begin(), serial_request.begin() + 9),
            (Bytes{0x01, 0xFE, 0x01, 0x00, 0x40, 0x02, 0x09, 0x00, 0x00}));
}

// The malformed cases are small changes to the valid 10-byte request with code 0x300. Several keep
// the CRC 0x5A although a covered byte changed, yet expect another error, so parseRequest has to
// check marker, reserved bytes and length before the CRC.
TEST(SimulatorFraming, ParsesValidAndRejectsMalformedRequests) {
  const struct {
    const char* name;
    Bytes bytes;
    RequestError error;
  } cases[] = {
      {"valid",
       {0x01, 0xFE, 0x01, 0x00, 0x04, 0x01, 0x09, 0x00, 0x00, 0x54, 0x41, 0x56, 0x49, 0x58},
       RequestError::kNone},
      {"empty payload",
       {0x01, 0xFE, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x5A},
       RequestError::kNone},
      {"nine bytes",
       {0x01, 0xFE, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00},
       RequestError::kTooShort},
      {"response direction byte",
       {0x01, 0xFE, 0x02, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x5A},
       RequestError::kBadMarker},
      {"reserved byte set",
       {0x01, 0xFE, 0x01, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x5A},
       RequestError::kBadReserved},
      {"length says 1",
       {0x01, 0xFE, 0x01, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x5A},
       RequestError::kLengthMismatch},
      {"extra byte",
       {0x01, 0xFE, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x5A, 0x00},
       RequestError::kLengthMismatch},
      {"CRC off by one",
       {0x01, 0xFE, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x5B},
       RequestError::kBadCrc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    EXPECT_EQ(parseRequest(c.bytes.data(), c.bytes.size(), request), c.error);
    // The parsed fields are compared only for accepted requests. Nothing is assumed about what a
    // rejected one leaves in the output.
    if (c.error == RequestError::kNone) {
      EXPECT_EQ(request.code, (c.bytes[5] << 8) | c.bytes[6]);
      // The payload lies between the 9-byte header and the CRC. For the 10-byte request that range
      // is empty.
      EXPECT_EQ(request.payload, Bytes(c.bytes.begin() + 9, c.bytes.end() - 1));
    }
  }
}

TEST(SimulatorFraming, EncodesScanPacketLayout) {
  // The block refers to these arrays and does not hold the points itself, so they must stay alive
  // until the packet is encoded.
  const uint16_t ranges[] = {0x4000, 0x8001};
  const uint16_t intensities[] = {0x0102, 0xFFFF};
  ScanBlock block;
  // Most multi-byte fields get bytes that differ from one another, so a swapped byte order or a
  // field in the wrong place changes the result.
  block.start_angle = 0x0A0B;
  block.end_angle = 0x0C0D;
  block.angle_resolution = 100;
  block.block_count = 18;
  block.block_index = 3;
  block.frame_id = 0xFFFE;
  block.timestamp = 0x11223344;
  block.rpm = 900;
  block.contaminated_angle = 0x0506;
  block.contaminated_level = 7;
  block.raw_ranges = ranges;
  block.intensities = intensities;
  block.point_count = 2;
  // The length field 0x34 is 52: 40 bytes of header, two points of 4 bytes and 4 bytes of trailer.
  const Bytes expected = {'T',  'Q',  0x00, 0x01, 0x00, 0x02, 0x00, 0x34, 0x0A, 0x0B,
                          0x0C, 0x0D, 0x00, 0x64, 0x12, 0x03, 0xFF, 0xFE, 0x11, 0x22,
                          0x33, 0x44, 0x03, 0x84, 0x00, 0x00, 0x00, 0x00, 0x05, 0x06,
                          0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
                          0x40, 0x00, 0x01, 0x02, 0x80, 0x01, 0xFF, 0xFF,              // points
                          0xA5, 0x5A, 0xA5, 0x5A};                                     // trailer
  EXPECT_EQ(encodeScanPacket(block), expected);
}

// The 35-byte discovery query, with the unicast-response bit.
const Bytes kQuery = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x0B, '_',  'k',  'i',  'v',  'o',  'r',  'a',  '_',  'u',  'd',  'p',
                      0x05, 'l',  'o',  'c',  'a',  'l',  0x00, 0x00, 0x0C, 0x80, 0x01};

TEST(SimulatorMdnsWire, RecognisesQueriesForTheService) {
  const auto match = matchMdnsQuery(kQuery.data(), kQuery.size(), "SN1");
  EXPECT_TRUE(match.matched);
  EXPECT_TRUE(match.unicast);

  Bytes multicast = kQuery;
  multicast[33] = 0x00;  // QCLASS IN without the unicast bit
  EXPECT_TRUE(matchMdnsQuery(multicast.data(), multicast.size(), "SN1").matched);
  EXPECT_FALSE(matchMdnsQuery(multicast.data(), multicast.size(), "SN1").unicast);

  Bytes upper = kQuery;
  // Byte 14 is the k of the service name: the length byte is at 12 and the underscore at 13.
  upper[14] = 'K';
  EXPECT_TRUE(matchMdnsQuery(upper.data(), upper.size(), "SN1").matched) << "case-insensitive";

  // Covers well-formed messages that ask for something else and broken ones. For the broken ones a
  // plain no is expected: a name that points to itself must not loop, and offset 0x20 lies beyond
  // the 18 bytes of its message.
  const struct {
    const char* name;
    Bytes bytes;
  } no_match[] = {
      {"a response (QR bit)",
       [] {
         Bytes b = kQuery;
         // 0x84 sets the response bit and the authoritative bit, as in the simulator's own
         // answers.
         b[2] = 0x84;
         return b;
       }()},
      {"type A",
       [] {
         Bytes b = kQuery;
         // The name ends at byte 30, so the type is in bytes 31 and 32. Type 1 is an address
         // record, which this service name is not matched for.
         b[32] = 0x01;
         return b;
       }()},
      {"another service",
       [] {
         Bytes b = kQuery;
         b[15] = 'x';
         return b;
       }()},
      {"cut inside the name", Bytes(kQuery.begin(), kQuery.begin() + 20)},
      {"header only", Bytes(kQuery.begin(), kQuery.begin() + 12)},
      {"pointer to itself",
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x0C, 0x00,
        0x0C, 0x00, 0x01}},
      {"pointer forward",
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x20, 0x00,
        0x0C, 0x00, 0x01}},
  };
  for (const auto& c : no_match) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(matchMdnsQuery(c.bytes.data(), c.bytes.size(), "SN1").matched);
  }
}

TEST(SimulatorMdnsWire, FollowsCompressionPointersToEarlierNames) {
  // Two questions: the service PTR, then SRV of "SN1" + pointer to offset 12.
  Bytes query = kQuery;
  query[5] = 0x02;
  query[33] = 0x00;  // first question without the unicast bit
  // Ten bytes: the label SN1, a pointer 0xC00C to offset 12 where the first question's name
  // starts, type 33 for SRV, and class 1 with the unicast bit.
  const Bytes second = {0x03, 'S', 'N', '1', 0xC0, 0x0C, 0x00, 0x21, 0x80, 0x01};
  query.insert(query.end(), second.begin(), second.end());
  query[32] = 0x01;  // first question asks for type A: only the second matches
  // The instance is given in lower case while the query has SN1, so the match must ignore case
  // here too. The unicast flag can come only from the second question.
  const auto match = matchMdnsQuery(query.data(), query.size(), "sn1");
  EXPECT_TRUE(match.matched);
  EXPECT_TRUE(match.unicast);
}

TEST(SimulatorMdnsWire, BuildsTheAnswerRecords) {
  // Writes a name in full, with a length byte before each label and a zero at the end. The
  // expected answer uses no compression, so its record sizes can be added up by hand.
  auto name = [](std::initializer_list<std::string> labels) {
    Bytes out;
    for (const auto& l : labels) {
      out.push_back(static_cast<uint8_t>(l.size()));
      out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0x00);
    return out;
  };
  const Bytes service = name({"_kivora_udp", "local"});
  const Bytes instance = name({"SN1", "_kivora_udp", "local"});
  const Bytes host = name({"SN1", "local"});
  // Id 0x1234 repeated from the call, flags 0x8400 for an authoritative response, no questions,
  // two answers and one additional record.
  Bytes expected = {0x12, 0x34, 0x84, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
  auto append = [&](const Bytes& b) { expected.insert(expected.end(), b.begin(), b.end()); };
  append(service);
  // The instance name takes 4 + 12 + 6 + 1 = 23 bytes, hence 0x17. The time to live 0x78 is 120
  // seconds.
  append({0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x17});  // PTR, 23 bytes
  append(instance);
  append(instance);
  // Six bytes of priority, weight and port plus the 11-byte host name make 17. The top bit of
  // class 0x8001 is the cache-flush bit, which the shared PTR record does not carry.
  append({0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x11});  // SRV, 17 bytes
  append({0x00, 0x00, 0x00, 0x00, 0x09, 0x61});                          // port 2401
  append(host);
  append(host);
  append({0x00, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x02});
  EXPECT_EQ(buildMdnsAnswer(0x1234, "SN1", "SN1", 2401, 0x7F000002), expected);
}

TEST(SimulatorMdnsWire, MakesLabelsFromText) {
  EXPECT_EQ(mdnsLabel("TQ410SIM0001"), "TQ410SIM0001");
  // A dot would separate two labels in a name, so it is replaced to keep the text a single label.
  EXPECT_EQ(mdnsLabel("a.b"), "a-b");
  EXPECT_EQ(mdnsLabel(""), "lidar");
  // A DNS label holds at most 63 bytes, so longer text is cut. Empty text gets a fixed name,
  // because a zero-length label would end the name.
  EXPECT_EQ(mdnsLabel(std::string(80, 'x')).size(), 63u);
}

}  // namespace
