// The simulator's command side, seen from a plain socket: exact response
// bytes, option state, request validation, handshake, TCP framing and the
// multi-port layout. Every packet is written out here, not built by code
// under test.

#include <gtest/gtest.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include "support/simulator_peer.h"

namespace {

using namespace sim_test;
using tavi_lidar_sim::LidarSimulator;
using tavi_lidar_sim::SimulatorConfig;

// Layout of a request: three leading bytes, the payload length in two bytes, the code in two
// bytes, two reserved zero bytes, the payload and one CRC byte. Numbers are big-endian, so 00 04
// is a length of 4 and 01 09 is code 0x109; the total is 9 + 4 + 1 = 14 bytes.
const Bytes kHandshake = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x01, 0x09,
                          0x00, 0x00, 0x54, 0x41, 0x56, 0x49, 0x58};
// An acknowledgement repeats the code with length 0, which leaves 9 header bytes and the CRC.
const Bytes kHandshakeAck = {0x01, 0xFE, 0x01, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0xE7};

// A read request for `code` carrying `zeros` zero bytes, as the host sends.
Bytes readRequest(uint16_t code, size_t zeros, uint8_t crc) {
  // Length and code are split high byte first: 250 zeros give 00 FA and code 0x209 gives 02 09.
  // The result is zeros + 10 bytes long.
  Bytes r = {0x01,
             0xFE,
             0x01,
             static_cast<uint8_t>(zeros >> 8),
             static_cast<uint8_t>(zeros),
             static_cast<uint8_t>(code >> 8),
             static_cast<uint8_t>(code),
             0x00,
             0x00};
  r.insert(r.end(), zeros, 0x00);
  // The CRC comes from the caller and is not worked out here, so a test can pass a wrong one on
  // purpose.
  r.push_back(crc);
  return r;
}

// GoogleTest builds a new fixture for every test, so options written and requests counted in one
// test do not reach the next.
class SimulatorCommands : public ::testing::Test {
 protected:
  void SetUp() override { sim_.start(); }
  LidarSimulator sim_;
  UdpPeer peer_;
};

struct ExactCase {
  const char* name;
  Bytes request;
  Bytes response;
};

TEST_F(SimulatorCommands, AnswersKnownRequestsWithExactBytes) {
  // The read requests carry zero bytes as room for the value, but the answer has the value's own
  // length: 64 zeros ask for the serial number and 12 characters (0x0C) come back.
  const ExactCase cases[] = {
      {"connection initiation with the expected value", kHandshake, kHandshakeAck},
      {"scan speed read: 900 as 4 big-endian bytes", kGetScanSpeed, kScanSpeed900},
      {"work mode read", kGetWorkMode, kWorkMode1},
      {"serial number: text without terminating zero",
       readRequest(0x209, 64, 0xB2),
       {0x01, 0xFE, 0x01, 0x00, 0x0C, 0x02, 0x09, 0x00, 0x00, 'T', 'Q',
        '4',  '1',  '0',  'S',  'I',  'M',  '0',  '0',  '0',  '1', 0x50}},
      {"IP address: octets of 127.0.0.1 in reverse order",
       readRequest(0x201, 4, 0x0E),
       {0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x7F, 0x39}},
      {"reboot: acknowledged with an empty payload",
       {0x01, 0xFE, 0x01, 0x00, 0x04, 0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xBD},
       {0x01, 0xFE, 0x01, 0x00, 0x00, 0x01, 0x0B, 0x00, 0x00, 0xEB}},
      {"unknown code 0x300: acknowledged with an empty payload",
       {0x01, 0xFE, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x5A},
       {0x01, 0xFE, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x5A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = peer_.exchange(sim_.port(), c.request);
    // The answer is dereferenced below, so a timeout has to end the test here.
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(*response, c.response);
  }
}

TEST_F(SimulatorCommands, WritesChangeWhatReadsAnswer) {
  // SET_SCAN_SPEED 1200, acknowledged with an empty payload.
  const Bytes set_speed = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x01, 0x05,
                           0x00, 0x00, 0x00, 0x00, 0x04, 0xB0, 0x14};
  // The new speed is 0x04B0 = 1200. The write is checked three ways: by its acknowledgement, by
  // reading the value back over the socket, and by the simulator's own rpm().
  EXPECT_EQ(peer_.exchange(sim_.port(), set_speed),
            (Bytes{0x01, 0xFE, 0x01, 0x00, 0x00, 0x01, 0x05, 0x00, 0x00, 0xCF}));
  EXPECT_EQ(
      peer_.exchange(sim_.port(), kGetScanSpeed),
      (Bytes{0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0xB0, 0x64}));
  EXPECT_EQ(sim_.rpm(), 1200u);

  // SET_WORK_MODE 3 gives 90 blocks.
  const Bytes set_mode = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x01, 0x08,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x1A};
  EXPECT_EQ(peer_.exchange(sim_.port(), set_mode),
            (Bytes{0x01, 0xFE, 0x01, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0xE1}));
  EXPECT_EQ(sim_.workMode(), 3u);
  EXPECT_EQ(sim_.blockCount(), 90u);

  // A test can set what a read answers, including a short answer.
  sim_.setReadValue(0x205, {0x03, 0x84});
  auto short_answer = peer_.exchange(sim_.port(), kGetScanSpeed);
  ASSERT_TRUE(short_answer.has_value());
  // 9 header bytes, 2 value bytes and the CRC make 12; a full 4-byte answer would have 14.
  EXPECT_EQ(short_answer->size(), 12u);
  EXPECT_EQ(be16(*short_answer, 3), 2u);
  EXPECT_EQ(sim_.rpm(), 1200u) << "a 2-byte value changes no rpm";
  // Setting the value as an integer brings back the 4-byte form, so the answer is again equal to
  // the standard one.
  sim_.setIntValue(0x205, 900);
  EXPECT_EQ(peer_.exchange(sim_.port(), kGetScanSpeed), kScanSpeed900);
}

// A recorded request holds the code and the bare payload, without header and CRC. The counters and
// the list are cleared together.
TEST_F(SimulatorCommands, RecordsRequestsInOrder) {
  peer_.exchange(sim_.port(), kHandshake);
  peer_.exchange(sim_.port(), kGetScanSpeed);
  ASSERT_TRUE(sim_.waitForRequests(2, 2s));
  const auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, 0x109);
  EXPECT_EQ(requests[0].payload, (Bytes{0x54, 0x41, 0x56, 0x49}));
  EXPECT_EQ(requests[1].code, 0x205);
  EXPECT_EQ(requests[1].payload, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(sim_.counters().responses, 2u);

  sim_.clearObservations();
  EXPECT_TRUE(sim_.requests().empty());
  EXPECT_EQ(sim_.counters().requests, 0u);
}

// Rows share one simulator and one socket. Every bad request is followed by a good one, which
// shows both that the bad one stayed unanswered and that the simulator still works after it.
TEST_F(SimulatorCommands, DropsInvalidRequestsWithoutAnswer) {
  const struct {
    const char* name;
    Bytes request;
    const char* reason;
  } cases[] = {
      {"wrong CRC",
       {0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x98},
       "bad CRC"},
      {"wrong marker",
       {0x01, 0xFD, 0x01, 0x00, 0x04, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x99},
       "bad marker"},
      {"length field larger than the datagram",
       {0x01, 0xFE, 0x01, 0x00, 0x05, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x99},
       "length field does not match the size"},
      {"reserved bytes not zero",
       {0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x99},
       "reserved bytes not zero"},
      {"shorter than a header", {0x01, 0xFE, 0x01, 0x00}, "shorter than a request header"},
      // 260 bytes: a CRC over all 259 bytes (0x47) instead of the first
      // 259 mod 256 = 3 bytes (0x22).
      {"CRC over the whole of a long request", readRequest(0x10A, 250, 0x47), "bad CRC"},
  };
  // The count runs on across the rows, so the first row expects 1 and the sixth expects 6.
  uint64_t invalid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.send(sim_.port(), c.request);
    // The answer to the valid request that follows is the next datagram, so
    // the invalid one got none.
    EXPECT_EQ(peer_.exchange(sim_.port(), kGetScanSpeed), kScanSpeed900);
    EXPECT_EQ(sim_.counters().invalid_requests, ++invalid);
    // The valid request in between does not clear the reason, so it can still be read here.
    EXPECT_EQ(sim_.lastRejectReason(), c.reason);
  }
  // The same long request with the CRC of its first 3 bytes is valid.
  auto ack = peer_.exchange(sim_.port(), readRequest(0x10A, 250, 0x22));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(be16(*ack, 5), 0x10Au);
  // A write with code 0x10A is read back under code 0x209. Of the 250 zero bytes sent, 64 are
  // kept.
  EXPECT_EQ(sim_.readValue(0x209), Bytes(64, 0x00)) << "serial text is kept to 64 bytes";
}

TEST_F(SimulatorCommands, LongResponseCarriesTheCrcOfItsFirstLengthMod256Bytes) {
  // The bytes count up and wrap after 255, so the CRC of a part of the packet differs from the CRC
  // of the whole.
  Bytes value(300);
  for (size_t i = 0; i < value.size(); ++i) {
    value[i] = static_cast<uint8_t>(i);
  }
  sim_.setReadValue(0x20B, value);
  auto response = peer_.exchange(sim_.port(), readRequest(0x20B, 64, 0x82));
  ASSERT_TRUE(response.has_value());
  // 9 header bytes, 300 value bytes and the CRC. The length 300 is above 255, so it needs both
  // bytes of its field.
  ASSERT_EQ(response->size(), 310u);
  EXPECT_EQ(be16(*response, 3), 300u);
  // CRC-8 over the first 309 mod 256 = 53 bytes is 0xB9; over all 309 it
  // would be 0x4D.
  EXPECT_EQ(response->back(), 0xB9);
}

// This request is well formed and fails on its payload alone. It counts as a request and as a
// rejected handshake, and the valid read after it makes the second request.
TEST_F(SimulatorCommands, ConnectionInitiationWithAnotherValueGetsNoAnswer) {
  const Bytes wrong = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x01, 0x09,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1D};
  peer_.send(sim_.port(), wrong);
  EXPECT_EQ(peer_.exchange(sim_.port(), kGetScanSpeed), kScanSpeed900);
  const auto c = sim_.counters();
  EXPECT_EQ(c.rejected_handshakes, 1u);
  EXPECT_EQ(c.unanswered, 1u);
  EXPECT_EQ(c.requests, 2u);
}

TEST(SimulatorHandshake, RequiredHandshakeGatesEveryOtherCommand) {
  SimulatorConfig config;
  config.require_handshake = true;
  LidarSimulator sim(config);
  sim.start();
  UdpPeer peer;
  // Sent without waiting for a reply: if it were answered, that answer would be the next datagram
  // and the handshake check below would fail.
  peer.send(sim.port(), kGetScanSpeed);
  EXPECT_EQ(peer.exchange(sim.port(), kHandshake), kHandshakeAck)
      << "the read before the handshake stays unanswered";
  EXPECT_EQ(peer.exchange(sim.port(), kGetScanSpeed), kScanSpeed900);
  // A second socket has its own port, so the simulator sees another sender. The handshake of the
  // first peer does not admit it, and its read is the second unanswered request.
  UdpPeer stranger;
  stranger.send(sim.port(), kGetScanSpeed);
  ASSERT_TRUE(sim.waitFor([](auto& c) { return c.unanswered == 2; }, 2s));
}

// Building the simulator with this address is allowed; start() is what throws, and it leaves the
// simulator not running.
TEST(SimulatorStartup, RefusesNonLoopbackAddressWithoutPermission) {
  SimulatorConfig config;
  config.bind_ip = "192.0.2.10";  // documentation range; never bound
  LidarSimulator sim(config);
  EXPECT_THROW(sim.start(), std::invalid_argument);
  EXPECT_FALSE(sim.running());
}

TEST(SimulatorHandshake, RestartForgetsTheHandshake) {
  SimulatorConfig config;
  config.require_handshake = true;
  TcpSimulator sim(config);
  {
    // The first connection proves that the handshake was accepted, and it is closed at the end of
    // the block, before the restart.
    TcpPeer peer(sim.port());
    peer.send(kHandshake);
    EXPECT_EQ(peer.read(kHandshakeAck.size()), kHandshakeAck);
  }
  sim.stop();
  sim.start();  // like a power cycle: the first connection after it is a stranger
  // The port is asked for again after the restart, as it belongs to the new start.
  TcpPeer peer(sim.port());
  peer.send(kGetScanSpeed);
  ASSERT_TRUE(sim.waitFor([](auto& c) { return c.unanswered == 1; }, 2s));
  // The counter already shows that the request was handled, so a short wait is enough to see that
  // no byte comes back.
  EXPECT_TRUE(peer.read(1, 50ms).empty());
}

TEST(SimulatorTcp, SplitsTheByteStreamIntoRequests) {
  TcpSimulator sim;
  TcpPeer peer(sim.port());
  // A request cut in two, then two requests in one chunk.
  peer.send(Bytes(kHandshake.begin(), kHandshake.begin() + 5));
  // TCP keeps no borders between sends, and two in a row could arrive as one chunk; this wait
  // stands between the halves.
  ASSERT_TRUE(sim.waitFor([](auto& c) { return c.tcp_connections == 1; }, 2s));
  peer.send(Bytes(kHandshake.begin() + 5, kHandshake.end()));
  Bytes two = kGetScanSpeed;
  two.insert(two.end(), kGetWorkMode.begin(), kGetWorkMode.end());
  peer.send(two);

  // The three answers must arrive in the order of the requests, joined without gaps.
  Bytes expected = kHandshakeAck;
  expected.insert(expected.end(), kScanSpeed900.begin(), kScanSpeed900.end());
  expected.insert(expected.end(), kWorkMode1.begin(), kWorkMode1.end());
  EXPECT_EQ(peer.read(expected.size()), expected);
  EXPECT_EQ(sim.counters().invalid_requests, 0u);

  // Garbage before a request costs one invalid count and is skipped.
  Bytes garbage = {0x00, 0x13, 0x37};
  garbage.insert(garbage.end(), kGetScanSpeed.begin(), kGetScanSpeed.end());
  peer.send(garbage);
  EXPECT_EQ(peer.read(kScanSpeed900.size()), kScanSpeed900);
  // Three garbage bytes make one count, not three.
  EXPECT_EQ(sim.counters().invalid_requests, 1u);
}

TEST(SimulatorTcp, NewConnectionReplacesTheOldOne) {
  TcpSimulator sim;
  TcpPeer first(sim.port());
  // The first connection must have been taken before the second is opened, or it would not be
  // clear which one replaces the other.
  ASSERT_TRUE(sim.waitFor([](auto& c) { return c.tcp_connections == 1; }, 2s));
  TcpPeer second(sim.port());
  EXPECT_TRUE(first.waitForClose());
  second.send(kGetScanSpeed);
  EXPECT_EQ(second.read(kScanSpeed900.size()), kScanSpeed900);
}

TEST(SimulatorMultiPort, OnlyTheCommandPortTakesRequests) {
  SimulatorConfig config;
  config.multi_port = true;
  LidarSimulator sim(config);
  sim.start();
  const auto ports = sim.ports();
  EXPECT_NE(ports.command, 0);
  EXPECT_NE(ports.point_cloud, 0);
  EXPECT_NE(ports.imu, 0);
  EXPECT_NE(ports.log, 0);
  UdpPeer peer;
  // These two requests are valid in themselves; it is the port they arrive on that keeps them from
  // being answered.
  peer.send(ports.imu, kGetWorkMode);
  peer.send(ports.point_cloud, kGetWorkMode);
  EXPECT_EQ(peer.exchange(ports.command, kGetScanSpeed), kScanSpeed900);
  // Datagrams on different ports have no fixed order, so the answer above does not prove that
  // these two were handled yet; hence the wait.
  ASSERT_TRUE(sim.waitFor([](auto& c) { return c.other_port_datagrams == 2; }, 2s));
  EXPECT_EQ(sim.counters().requests, 1u);
  // The port read answers the command port.
  auto port = peer.exchange(ports.command, readRequest(0x202, 4, 0x33));
  ASSERT_TRUE(port.has_value());
  // The value begins after the 9 header bytes, as a 4-byte big-endian number.
  EXPECT_EQ(be32(*port, 9), ports.command);
}

}  // namespace
