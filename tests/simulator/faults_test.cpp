// Each fault switch changes what goes out, seen from a plain socket.

#include <gtest/gtest.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <string>

#include "support/simulator_peer.h"

namespace {

using namespace sim_test;
using tavi_lidar_sim::FaultConfig;
using tavi_lidar_sim::LidarSimulator;
using tavi_lidar_sim::Pacing;
using tavi_lidar_sim::SimulatorConfig;

// With manual pacing, scan packets go out when a test calls emitRevolution(), so none of them can
// slip in between a request and its answer.
class SimulatorFaults : public ::testing::Test {
 protected:
  SimulatorFaults() : sim_(manual()) {}
  // Static, so that it can be called while sim_ is still being built; the scan test below uses it
  // for its own simulators too.
  static SimulatorConfig manual() {
    SimulatorConfig config;
    config.pacing = Pacing::kManual;
    return config;
  }
  void SetUp() override { sim_.start(); }

  LidarSimulator sim_;
  UdpPeer peer_;
};

// The same read is sent for every row. Its normal answer has 14 bytes and ends in 0xD9; inverted,
// that is the 0x26 of the second row.
TEST_F(SimulatorFaults, ResponseFaultsChangeTheBytes) {
  const struct {
    const char* name;
    FaultConfig faults;
    Bytes expected;
  } cases[] = {
      {"none", {}, kScanSpeed900},
      {"wrong CRC: the CRC byte inverted",
       [] {
         FaultConfig f;
         f.wrong_crc = true;
         return f;
       }(),
       {0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x03, 0x84, 0x26}},
      {"oversized length: claims 129 bytes, CRC right for what is sent",
       [] {
         FaultConfig f;
         // 129 is 0x81 in the length field, while the payload still has 4 bytes. The CRC changes
         // because it covers the altered field.
         f.oversized_length_field = 129;
         return f;
       }(),
       {0x01, 0xFE, 0x01, 0x00, 0x81, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x03, 0x84, 0x31}},
      {"truncated by 3 bytes",
       [] {
         FaultConfig f;
         // Cutting 3 of the 14 bytes takes the CRC and the last two bytes of the value.
         f.truncate_responses = 3;
         return f;
       }(),
       {0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows start from a default FaultConfig and replace the whole set, so the fault of one row
    // does not stay on for the next.
    sim_.setFaults(c.faults);
    EXPECT_EQ(peer_.exchange(sim_.port(), kGetScanSpeed), c.expected);
  }
}

TEST_F(SimulatorFaults, SilenceAndAnswerLimitWithholdAnswersUntilResumed) {
  sim_.updateFaults([](FaultConfig& f) { f.silent = true; });
  peer_.send(sim_.port(), kGetScanSpeed);
  // Wait until the request has been taken while silence is on. If answering resumed first, the
  // request might be answered after all and its reply would come before the expected one.
  ASSERT_TRUE(sim_.waitForRequests(1, 2s));
  sim_.resumeAnswering();
  // The first datagram is the answer to the request after resuming.
  EXPECT_EQ(peer_.exchange(sim_.port(), kGetWorkMode), kWorkMode1);

  // One answer is allowed from here on, and it uses up the limit, which then reads 0 until
  // resumeAnswering() lifts it.
  sim_.stopAnsweringAfter(1);
  EXPECT_EQ(peer_.exchange(sim_.port(), kGetScanSpeed), kScanSpeed900);
  peer_.send(sim_.port(), kGetScanSpeed);  // beyond the limit
  // The number is the total since the start: one request during silence, two answered ones and the
  // one beyond the limit.
  ASSERT_TRUE(sim_.waitForRequests(4, 2s));
  EXPECT_EQ(sim_.faults().answer_limit, 0u);
  sim_.resumeAnswering();
  EXPECT_EQ(peer_.exchange(sim_.port(), kGetWorkMode), kWorkMode1);

  const auto c = sim_.counters();
  // Every request is either answered or counted as unanswered: 3 + 2 = 5.
  EXPECT_EQ(c.requests, 5u);
  EXPECT_EQ(c.unanswered, 2u);
  EXPECT_EQ(c.responses, 3u);
}

TEST_F(SimulatorFaults, AnswerDelayHoldsTheAnswer) {
  sim_.updateFaults([](FaultConfig& f) { f.answer_delay = std::chrono::milliseconds(150); });
  // The clock starts before the request is sent, so the time measured cannot be shorter than the
  // delay itself.
  const auto sent = std::chrono::steady_clock::now();
  peer_.send(sim_.port(), kGetScanSpeed);
  EXPECT_FALSE(peer_.receive(50ms).has_value()) << "held back";
  EXPECT_EQ(peer_.receive(), kScanSpeed900);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(150));
}

// Block indices of what arrives, 0 for a datagram that is not scan data.
std::vector<int> blockSequence(const std::vector<Bytes>& datagrams) {
  std::vector<int> out;
  for (const auto& d : datagrams) {
    // The block index is read from byte 15, so the size is checked first; a scan packet too short
    // to hold it also becomes 0.
    out.push_back(isScan(d) && d.size() > 15 ? d[15] : 0);
  }
  return out;
}

// Both ends are included: range(1, 5) gives five numbers. If first is above last, the result is
// empty.
std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) {
    out.push_back(i);
  }
  return out;
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A revolution has 18 packets here. Dropping half leaves 9, one duplicate makes 19, a swap keeps
// 18, and junk after every sixth adds 3 for a total of 21.
TEST_F(SimulatorFaults, ScanFaultsChangeThePacketSequence) {
  const struct {
    const char* name;
    FaultConfig faults;
    std::vector<int> blocks;
  } cases[] = {
      {"drop half: every second packet",
       [] {
         FaultConfig f;
         f.scan_drop_share = 0.5;
         return f;
       }(),
       {1, 3, 5, 7, 9, 11, 13, 15, 17}},
      {"duplicate block 5",
       [] {
         FaultConfig f;
         f.duplicate_block = 5;
         return f;
       }(),
       concat({range(1, 5), {5}, range(6, 18)})},
      {"swap block 5 with 6",
       [] {
         FaultConfig f;
         f.swap_block = 5;
         return f;
       }(),
       concat({range(1, 4), {6, 5}, range(7, 18)})},
      {"junk after every 6th packet",
       [] {
         FaultConfig f;
         f.junk_every = 6;
         return f;
       }(),
       concat({range(1, 6), {0}, range(7, 12), {0}, range(13, 18), {0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh simulator per row: the drop and junk counters run on.
    LidarSimulator sim(manual());
    sim.setFaults(c.faults);
    sim.start();
    UdpPeer peer;
    // The simulator is given no destination anywhere here, so the peer sends a request first and
    // thereby shows its address.
    ASSERT_TRUE(peer.exchange(sim.port(), kGetWorkMode).has_value());
    ASSERT_TRUE(sim.emitRevolution());
    // Read exactly as many datagrams as expected, in order of arrival; the check below then
    // catches a surplus one.
    EXPECT_EQ(blockSequence(peer.receiveMany(c.blocks.size())), c.blocks);
    EXPECT_FALSE(peer.receive(20ms).has_value()) << "nothing more";
  }
}

// The packet still declares 844 bytes at offset 6 while 840 arrive, so a receiver can notice the
// cut by comparing the two.
TEST_F(SimulatorFaults, TruncatedScanPacketsKeepTheirDeclaredLength) {
  ASSERT_TRUE(peer_.exchange(sim_.port(), kGetWorkMode).has_value());
  sim_.updateFaults([](FaultConfig& f) { f.truncate_scan_packets = 4; });
  ASSERT_TRUE(sim_.emitRevolution());
  const auto packets = peer_.receiveMany(18);
  ASSERT_EQ(packets.size(), 18u);
  for (const auto& p : packets) {
    EXPECT_EQ(p.size(), 840u);
    EXPECT_EQ(be16(p, 6), 844u);
  }
}

TEST_F(SimulatorFaults, JunkDatagramsAreOfEveryKind) {
  ASSERT_TRUE(peer_.exchange(sim_.port(), kGetWorkMode).has_value());
  // One junk datagram after each of the 18 scan packets makes the 36 that are read below.
  sim_.updateFaults([](FaultConfig& f) { f.junk_every = 1; });
  ASSERT_TRUE(sim_.emitRevolution());
  std::vector<Bytes> junk;
  for (const auto& d : peer_.receiveMany(36)) {
    // A whole scan packet has 844 bytes, so the limit of 40 also sorts out junk that carries the
    // scan marker but is cut short.
    if (!isScan(d) || d.size() < 40) {
      junk.push_back(d);
    }
  }
  ASSERT_EQ(junk.size(), 18u);
  // The kinds come in a fixed order, which is why the first four can be checked by position.
  EXPECT_EQ(junk[0].size(), 1u) << "too short to classify";
  EXPECT_FALSE(isScan(junk[1]) || isResponse(junk[1])) << "unknown marker";
  EXPECT_TRUE(isScan(junk[2])) << "scan packet shorter than its header";
  EXPECT_TRUE(isResponse(junk[3])) << "response shorter than its header";
  EXPECT_EQ(sim_.counters().junk_datagrams, 18u);
}

TEST(SimulatorTcpFaults, ClosesTheConnectionOnRequestAndAfterNCommands) {
  TcpSimulator sim;
  {
    TcpPeer peer(sim.port());
    peer.send(kGetScanSpeed);
    EXPECT_EQ(peer.read(kScanSpeed900.size()), kScanSpeed900);
    EXPECT_TRUE(sim.closeConnection());
    EXPECT_TRUE(peer.waitForClose());
  }
  // Set after the first connection has ended, so the two commands of the next connection are the
  // ones that count.
  sim.updateFaults([](FaultConfig& f) { f.close_after = 2; });
  TcpPeer peer(sim.port());
  Bytes two = kGetScanSpeed;
  two.insert(two.end(), kGetWorkMode.begin(), kGetWorkMode.end());
  peer.send(two);
  Bytes expected = kScanSpeed900;
  expected.insert(expected.end(), kWorkMode1.begin(), kWorkMode1.end());
  EXPECT_EQ(peer.read(expected.size()), expected) << "both answered, then closed";
  EXPECT_TRUE(peer.waitForClose());
  // One close came on request and one after the second command. The setting clears itself once it
  // has been used, so later connections are not cut.
  EXPECT_EQ(sim.counters().tcp_closes, 2u);
  EXPECT_FALSE(sim.faults().close_after.has_value());
}

}  // namespace
