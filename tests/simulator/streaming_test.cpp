// The scan stream seen from a plain socket: packet layout, block counts by
// work mode, frame ids, what the observer and hooks see, mid-revolution
// starts and the paced stream switched by ENABLE_STREAMING. Revolutions are
// emitted on demand (manual pacing) wherever timing does not matter.

#include <gtest/gtest.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <time.h>

#include <mutex>
#include <set>
#include <thread>

#include "support/simulator_peer.h"

namespace {

using namespace sim_test;
using tavi_lidar_sim::LidarSimulator;
using tavi_lidar_sim::Pacing;
using tavi_lidar_sim::Revolution;
using tavi_lidar_sim::SimulatorConfig;

const Bytes kSetWorkMode3 = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x01, 0x08,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x1A};
const Bytes kStreamingOn = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x01, 0x0F,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2A};
// Differs from kStreamingOn in its last two bytes only.
const Bytes kStreamingOff = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x01, 0x0F,
                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x67};
// The same answer is expected to switching on and to switching off, so it does not tell the new
// state; the tests ask `streaming()` for that as well.
const Bytes kStreamingAck = {0x01, 0xFE, 0x01, 0x00, 0x00, 0x01, 0x0F, 0x00, 0x00, 0xF3};

// One point as it lies on the wire: four bytes, the range first and then the intensity, both left
// in raw units.
struct Point {
  uint16_t raw_range;
  uint16_t intensity;
};

// Decodes the points of one scan packet by its total-length field.
std::vector<Point> points(const Bytes& packet) {
  std::vector<Point> out;
  // The total length counts the 40 bytes before the points and the 4-byte trailer, hence 44. A
  // packet of 844 bytes leaves 800, which is 200 points. The packet must be a scan packet with a
  // length of at least 44.
  const size_t payload = be16(packet, 6) - 44;
  for (size_t at = 40; at < 40 + payload; at += 4) {
    out.push_back({be16(packet, at), be16(packet, at + 2)});
  }
  return out;
}

// Gives each test a running simulator that emits only on demand and a UDP socket that is already
// its client. A test calls `emitRevolution()` and then reads the packets from `peer_`.
class SimulatorStream : public ::testing::Test {
 protected:
  SimulatorStream() : sim_(manual()) {}
  static SimulatorConfig manual() {
    SimulatorConfig config;
    config.pacing = Pacing::kManual;
    return config;
  }
  // The exchange is done here and not in the constructor because the ASSERT macros return from the
  // function, which a constructor does not allow. Without a request first, `emitRevolution()`
  // would have nobody to send to and return false.
  void SetUp() override {
    sim_.start();
    // Any request makes the test socket the client.
    ASSERT_TRUE(peer_.exchange(sim_.port(), kGetWorkMode).has_value());
  }

  LidarSimulator sim_;
  UdpPeer peer_;
};

TEST_F(SimulatorStream, RevolutionIsSplitIntoBlocksByWorkMode) {
  const struct {
    const char* name;
    bool work_mode_3;
    size_t blocks;
    size_t points_per_block;
  } cases[] = {
      {"work mode 1: 18 blocks of 200 points", false, 18, 200},
      {"work mode 3: 90 blocks of 40 points", true, 90, 40},
  };
  // Both cases run on the same simulator, so their order matters: the first relies on the default
  // work mode, and the second switches to mode 3 by a request. The counters at the end add up
  // both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.work_mode_3) {
      ASSERT_TRUE(peer_.exchange(sim_.port(), kSetWorkMode3).has_value());
    }
    ASSERT_TRUE(sim_.emitRevolution());
    const auto packets = peer_.receiveMany(c.blocks);
    ASSERT_EQ(packets.size(), c.blocks);
    size_t total_points = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      const Bytes& p = packets[i];
      const size_t payload = c.points_per_block * 4;
      ASSERT_TRUE(isScan(p));
      // With 200 points this is 40 + 800 + 4 = 844 bytes, with 40 points 40 + 160 + 4 = 204.
      EXPECT_EQ(p.size(), 40 + payload + 4);
      EXPECT_EQ(be16(p, 6), 40 + payload + 4) << "total length";
      EXPECT_EQ(p[15], i + 1) << "block index from 1";
      EXPECT_EQ(be16(p, 16), be16(packets[0], 16)) << "one frame id per revolution";
      EXPECT_EQ(be32(p, 18), be32(packets[0], 18)) << "one timestamp per revolution";
      EXPECT_EQ(be16(p, 12), 100) << "0.1 degree in 0.001 degree";
      // Block i covers points i*n .. i*n + n - 1 at 0.1 degree = 10 units.
      EXPECT_EQ(be16(p, 8), i * c.points_per_block * 10);
      // The angles count in 0.01 degree while the resolution field above counts in 0.001 degree.
      // In work mode 1 the packet with i = 1 starts at 200 * 10 = 2000 and ends at 399 * 10 =
      // 3990, that is 20.0 to 39.9 degrees.
      EXPECT_EQ(be16(p, 10), (i * c.points_per_block + c.points_per_block - 1) * 10);
      EXPECT_EQ(Bytes(p.end() - 4, p.end()), (Bytes{0xA5, 0x5A, 0xA5, 0x5A})) << "trailer";
      total_points += points(p).size();
    }
    EXPECT_EQ(total_points, 3600u);
    EXPECT_EQ(be16(packets.back(), 10), 35990) << "last point at 359.9 degrees";
    // A surplus packet would otherwise stay queued and be taken for the first block of the next
    // case.
    EXPECT_FALSE(peer_.receive(20ms).has_value()) << "nothing past the last block";
  }
  EXPECT_EQ(sim_.counters().revolutions, 2u);
  EXPECT_EQ(sim_.counters().scan_packets, 18u + 90u);
}

TEST_F(SimulatorStream, FrameIdWrapsAt65536) {
  // Starting at the highest 16-bit id reaches the wrap with two revolutions. Packets 0 to 17
  // belong to the first and 18 to 35 to the second, so the checks look at both ends of each.
  sim_.setNextFrameId(65535);
  ASSERT_TRUE(sim_.emitRevolution());
  ASSERT_TRUE(sim_.emitRevolution());
  const auto packets = peer_.receiveMany(36);
  ASSERT_EQ(packets.size(), 36u);
  EXPECT_EQ(be16(packets[0], 16), 65535);
  EXPECT_EQ(be16(packets[17], 16), 65535);
  EXPECT_EQ(be16(packets[18], 16), 0);
  EXPECT_EQ(be16(packets[35], 16), 0);
}

TEST_F(SimulatorStream, ObserverSeesExactlyWhatWasSent) {
  std::mutex mutex;
  std::vector<Revolution> seen;
  // The observer fills `seen` under the mutex, and the test body takes the same mutex before
  // reading it. Both are locals that end before `sim_` does, which works because manual pacing
  // emits nothing after the last call in the body.
  sim_.setRevolutionObserver([&](const Revolution& r) {
    std::lock_guard lock(mutex);
    seen.push_back(r);
  });
  ASSERT_TRUE(sim_.emitRevolution());
  const auto packets = peer_.receiveMany(18);
  ASSERT_EQ(packets.size(), 18u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  const Revolution& r = seen[0];
  EXPECT_EQ(r.block_count, 18u);
  ASSERT_EQ(r.raw_ranges.size(), 3600u);
  ASSERT_EQ(r.intensities.size(), 3600u);
  EXPECT_EQ(be16(packets[0], 16), r.frame_id);
  EXPECT_EQ(be32(packets[0], 18), r.timestamp);
  EXPECT_EQ(be16(packets[0], 28), r.contaminated_angle);
  EXPECT_EQ(packets[0][30], r.contaminated_level);
  // Runs on across the packets, since the observer's arrays hold the whole revolution: the first
  // point of the second packet is index 200.
  size_t i = 0;
  for (const auto& p : packets) {
    for (const auto& point : points(p)) {
      ASSERT_EQ(point.raw_range, r.raw_ranges[i]) << "point " << i;
      ASSERT_EQ(point.intensity, r.intensities[i]) << "point " << i;
      ++i;
    }
  }
}

TEST_F(SimulatorStream, HookSetsRawValuesAndFields) {
  // The hook changes the revolution before its packets are built, so its values must come out on
  // the wire unaltered. Bytes 40 and 42 are the range and intensity of the first point, and byte
  // 44 starts the second.
  sim_.setRevolutionHook([](Revolution& r) {
    r.raw_ranges[0] = 0x4000;
    r.raw_ranges[1] = 0x8001;
    r.intensities[0] = 0xBEEF;
    r.timestamp = 0xFFFFFFFF;
    r.contaminated_angle = 1234;
    r.contaminated_level = 7;
  });
  ASSERT_TRUE(sim_.emitRevolution());
  const auto packets = peer_.receiveMany(18);
  ASSERT_EQ(packets.size(), 18u);
  const Bytes& p = packets[0];
  EXPECT_EQ(be16(p, 40), 0x4000);
  EXPECT_EQ(be16(p, 42), 0xBEEF);
  EXPECT_EQ(be16(p, 44), 0x8001);
  EXPECT_EQ(be32(p, 18), 0xFFFFFFFFu);
  EXPECT_EQ(be16(p, 28), 1234);
  EXPECT_EQ(p[30], 7);
}

TEST_F(SimulatorStream, StartsMidRevolutionOnce) {
  // The start block applies to the next revolution only. That one sends blocks 10 to 18, nine
  // packets, and the following one all 18, which makes 27.
  sim_.setStartBlock(10);
  ASSERT_TRUE(sim_.emitRevolution());
  ASSERT_TRUE(sim_.emitRevolution());
  const auto packets = peer_.receiveMany(9 + 18);
  ASSERT_EQ(packets.size(), 27u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(packets[i][15], 10 + i);
  }
  EXPECT_EQ(packets[9][15], 1) << "the next revolution is whole";
  EXPECT_EQ(packets[26][15], 18);
  EXPECT_NE(be16(packets[8], 16), be16(packets[9], 16));
}

TEST_F(SimulatorStream, SceneChangesBetweenRevolutionsAndIntensitiesVary) {
  std::mutex mutex;
  std::vector<Revolution> seen;
  sim_.setRevolutionObserver([&](const Revolution& r) {
    std::lock_guard lock(mutex);
    seen.push_back(r);
  });
  ASSERT_TRUE(sim_.emitRevolution());
  ASSERT_TRUE(sim_.emitRevolution());
  ASSERT_EQ(peer_.receiveMany(36).size(), 36u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].raw_ranges, seen[1].raw_ranges);
  const std::set<uint16_t> intensities(seen[0].intensities.begin(), seen[0].intensities.end());
  EXPECT_GT(intensities.size(), 100u);
  size_t no_return = 0;
  // A raw range of 0 means no return. The limits are looser than the room itself: 0.25 m to 8 m is
  // 125 to 4000 units, and the check accepts 101 to 4499.
  for (auto r : seen[0].raw_ranges) {
    no_return += r == 0 ? 1 : 0;
    // Inside the room: 0.25 m .. 8 m, in units of 2 mm.
    EXPECT_TRUE(r == 0 || (r > 100 && r < 4500)) << r;
  }
  EXPECT_GT(no_return, 0u) << "the doorway gives no return";
  EXPECT_LT(no_return, 3600u / 4);
}

// No request has reached this simulator, so it has no client, and both ways of sending report
// false.
TEST(SimulatorStreamClient, EmitWithoutClientFails) {
  SimulatorConfig config;
  config.pacing = Pacing::kManual;
  LidarSimulator other(config);
  other.start();
  EXPECT_FALSE(other.emitRevolution());
  EXPECT_FALSE(other.sendRaw({0x00}));
}

// A sender of its own streams where the simulator would: the source of the
// last valid request.
TEST(SimulatorStreamClient, ScanClientIsTheSourceOfTheLastRequest) {
  SimulatorConfig config;
  config.pacing = Pacing::kManual;
  LidarSimulator sim(config);
  EXPECT_FALSE(sim.scanClient().has_value()) << "not running";
  sim.start();
  EXPECT_FALSE(sim.scanClient().has_value()) << "no request yet";
  UdpPeer first;
  UdpPeer second;
  // The peers ask in turn, so the second pass shows the client moving from the first socket to the
  // second.
  for (const UdpPeer* peer : {&first, &second}) {
    ASSERT_TRUE(peer->exchange(sim.port(), kGetWorkMode).has_value());
    const auto client = sim.scanClient();
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->ipv4, 0x7F000001u);
    EXPECT_EQ(client->port, peer->localPort());
  }
  first.send(sim.port(), {0x01, 0xFE, 0x00});  // invalid: does not move the client
  // Sending returns before the simulator has handled the datagram. Waiting for the counter makes
  // sure the invalid request was seen before the client is checked; otherwise the check could pass
  // too early.
  ASSERT_TRUE(sim.waitFor([](const auto& c) { return c.invalid_requests == 1; }, 2s));
  EXPECT_EQ(sim.scanClient()->port, second.localPort());

  SimulatorConfig tcp = config;
  tcp.transport = tavi_lidar_sim::Transport::kTcp;
  LidarSimulator over_tcp(tcp);
  over_tcp.start();
  TcpPeer connection(over_tcp.port());
  connection.send(kGetWorkMode);
  // Waiting for the request rules out the other reason for an empty result, that no request has
  // arrived yet.
  ASSERT_TRUE(over_tcp.waitForRequests(1, 2s));
  EXPECT_FALSE(over_tcp.scanClient().has_value()) << "scan data goes over the connection";
}

TEST_F(SimulatorStream, SendRawReachesTheClient) {
  ASSERT_TRUE(sim_.sendRaw({'T', 'Q', 0x01}));
  EXPECT_EQ(peer_.receive(), (Bytes{'T', 'Q', 0x01}));
  EXPECT_EQ(sim_.counters().raw_sends, 1u);
}

TEST(SimulatorPacedStream, EnableStreamingSwitchesThePacedStream) {
  LidarSimulator sim;  // real-time pacing, 900 rpm
  sim.start();
  UdpPeer peer;
  EXPECT_EQ(peer.exchange(sim.port(), kStreamingOn), kStreamingAck);
  EXPECT_TRUE(sim.streaming());
  // A fresh revolution starts at once: block 1 first, then in order.
  const auto packets = peer.receiveMany(36);
  ASSERT_EQ(packets.size(), 36u);
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_TRUE(isScan(packets[i]));
    EXPECT_EQ(packets[i][15], i % 18 + 1);
  }
  // The sum is cut back to 16 bits so that the comparison also holds when the id wraps from 65535
  // to 0.
  EXPECT_EQ(static_cast<uint16_t>(be16(packets[0], 16) + 1), be16(packets[18], 16));

  peer.send(sim.port(), kStreamingOff);
  // Scan packets sent before the switch may still be queued; the ack ends them.
  std::optional<Bytes> d;
  // Drops scan packets until the first other one arrives. The assertion inside ends the test if
  // nothing comes, so a lost answer cannot keep the loop going.
  do {
    d = peer.receive();
    ASSERT_TRUE(d.has_value());
  } while (isScan(*d));
  EXPECT_EQ(*d, kStreamingAck);
  EXPECT_FALSE(sim.streaming());
  // At 900 rpm a revolution takes about 67 ms and a block about 3.7 ms, so a stream still running
  // would send several blocks within these 50 ms.
  EXPECT_FALSE(peer.receive(50ms).has_value()) << "no scan packet after switching off";
}

TEST(SimulatorPacedStream, StreamsFromStartWhenConfigured) {
  SimulatorConfig config;
  config.streaming = true;
  config.rpm = 1800;
  LidarSimulator sim(config);
  sim.start();
  UdpPeer peer;
  // This request only makes the socket a client; no ENABLE_STREAMING is sent, so the revolutions
  // counted next come from the configuration alone.
  peer.send(sim.port(), kGetWorkMode);
  ASSERT_TRUE(sim.waitForRevolutions(2, 5s));
  sim.setStreaming(false);
  EXPECT_FALSE(sim.streaming());
}

TEST(SimulatorPacedStream, AMotorStoppedMidRevolutionLeavesTheLoopAsleep) {
  LidarSimulator sim;  // real-time pacing, 900 rpm, 18 blocks a revolution
  sim.start();
  UdpPeer peer;
  EXPECT_EQ(peer.exchange(sim.port(), kStreamingOn), kStreamingAck);
  ASSERT_EQ(peer.receiveMany(3).size(), 3u);  // the revolution is in flight
  sim.setIntValue(0x205, 0);                  // GET_SCAN_SPEED: the motor stops
  ASSERT_EQ(sim.rpm(), 0u);
  // The process's CPU time over a window of wall time: a loop woken again and
  // again by the packets the stopped motor no longer measures takes all of it.
  const auto cpu = [] {
    // The process clock adds up the CPU time of all threads, so work done on the simulator's own
    // thread counts too.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(300ms);  // the window: nothing to wait for
  // A loop that never slept would use close to the whole 300 ms; the limit of 100 ms leaves room
  // for unrelated work.
  EXPECT_LT(cpu() - before, 100ms);
  EXPECT_FALSE(peer.receive(50ms).has_value()) << "no scan packet at rpm 0";

  sim.setIntValue(0x205, 900);  // and it streams again
  const auto packets = peer.receiveMany(18);
  ASSERT_EQ(packets.size(), 18u);
  EXPECT_TRUE(isScan(packets.front()));
}

TEST(SimulatorBlast, SendsTheRequestedNumberOfRevolutions) {
  SimulatorConfig config;
  config.pacing = Pacing::kManual;
  LidarSimulator sim(config);
  sim.start();
  UdpPeer peer;
  ASSERT_TRUE(peer.exchange(sim.port(), kGetWorkMode).has_value());
  tavi_lidar_sim::BlastOptions blast;
  blast.revolutions = 20;
  ASSERT_TRUE(sim.startBlast(blast));
  ASSERT_TRUE(sim.waitForBlast(10s));
  EXPECT_FALSE(sim.blastRunning());
  EXPECT_EQ(sim.counters().revolutions, 20u);
  // Each of the 20 * 18 = 360 packets is counted either as sent or as an overflow of the sending
  // side, so the sum holds even when the socket could not take them all.
  EXPECT_EQ(sim.counters().scan_packets + sim.counters().send_overflows, 20u * 18u);
  // Reading starts after the blast has ended, so the receiving socket must have held all 360
  // datagrams, about 304 kB at 844 bytes each.
  const auto packets = peer.receiveMany(20 * 18);
  EXPECT_EQ(packets.size(), 20u * 18u) << "nothing lost on loopback with a large buffer";
}

}  // namespace
