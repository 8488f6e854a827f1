// Scan data in a TCP byte stream: per-packet, back-to-back and split writes
// carry exactly the bytes the UDP stream carries as datagrams, in order, with
// the scan faults applied per packet; split writes really are cut small.

#include <gtest/gtest.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <algorithm>
#include <string>

#include "support/simulator_peer.h"

namespace {

using namespace sim_test;
using tavi_lidar_sim::Counters;
using tavi_lidar_sim::FaultConfig;
using tavi_lidar_sim::LidarSimulator;
using tavi_lidar_sim::Pacing;
using tavi_lidar_sim::Revolution;
using tavi_lidar_sim::SimulatorConfig;
using tavi_lidar_sim::TcpScanWrites;
using tavi_lidar_sim::Transport;

// A 40-byte header, 200 points of 4 bytes and a 4-byte trailer: 40 + 800 + 4 = 844.
constexpr size_t kPacketSize = 844;  // 200 points in each of 18 blocks
constexpr int kRevolutions = 2;

// The same revolutions from every simulator: nothing depends on the clock.
SimulatorConfig manual(Transport transport, const FaultConfig& faults) {
  SimulatorConfig config;
  config.transport = transport;
  config.pacing = Pacing::kManual;
  config.faults = faults;
  return config;
}
void fixContent(LidarSimulator& sim) {
  // Content depends only on the revolution's sequence number and the point index, so two
  // simulators produce equal bytes. Intensities repeat after 251 points, which is out of step with
  // the 200 points of a block, so a swapped or repeated block shows up in the comparison.
  sim.setRevolutionHook([](Revolution& r) {
    r.timestamp = 1000u + static_cast<uint32_t>(r.sequence);
    for (size_t i = 0; i < r.raw_ranges.size(); ++i) {
      r.raw_ranges[i] = static_cast<uint16_t>(500 + i + r.sequence);
      r.intensities[i] = static_cast<uint16_t>(i % 251);
    }
  });
}

// The reference: every datagram of the UDP stream, concatenated.
Bytes udpStream(const FaultConfig& faults) {
  LidarSimulator sim(manual(Transport::kUdp, faults));
  fixContent(sim);
  sim.start();
  UdpPeer peer;
  EXPECT_TRUE(peer.exchange(sim.port(), kGetWorkMode).has_value());
  for (int i = 0; i < kRevolutions; ++i) {
    EXPECT_TRUE(sim.emitRevolution());
  }
  // Faults drop, repeat and add datagrams, so the number to expect is taken from the simulator's
  // counters after the revolutions and not computed as 36.
  const Counters c = sim.counters();
  Bytes stream;
  for (const auto& d : peer.receiveMany(c.scan_packets + c.junk_datagrams)) {
    stream.insert(stream.end(), d.begin(), d.end());
  }
  EXPECT_EQ(sim.counters().tcp_scan_writes, 0u) << "UDP makes no TCP writes";
  return stream;
}

// What the TCP peer read together with the simulator's counters, so that one run can be checked
// both for its bytes and for how they were written.
struct TcpResult {
  Bytes stream;
  Counters counters;
  bool more = false;  // bytes after the expected ones
};

TcpResult tcpStream(const FaultConfig& faults, size_t expected_size) {
  LidarSimulator sim(manual(Transport::kTcp, faults));
  fixContent(sim);
  sim.start();
  TcpPeer peer(sim.port());
  // A connect can complete before the simulator has accepted the connection. Emitting earlier
  // could find no client, so the test waits until the connection is counted.
  EXPECT_TRUE(sim.waitFor([](auto& c) { return c.tcp_connections == 1; }, 2s));
  for (int i = 0; i < kRevolutions; ++i) {
    EXPECT_TRUE(sim.emitRevolution());
  }
  TcpResult result;
  result.stream = peer.read(expected_size);
  // Asks for one byte beyond the expected stream. Without this probe a simulator that sends extra
  // data would still pass the size check.
  result.more = !peer.read(1, 50ms).empty();
  result.counters = sim.counters();
  return result;
}

TEST(SimulatorTcpScanWrites, StreamCarriesThePacketsInOrderInEveryMode) {
  // Combines extra, repeated, reordered, missing and shortened packets. The comparison needs both
  // simulators to make the same fault choices from the same settings, including which packets the
  // drop share removes.
  FaultConfig all_faults;
  all_faults.junk_every = 5;
  all_faults.duplicate_block = 3;
  all_faults.swap_block = 8;
  all_faults.scan_drop_share = 0.1;
  all_faults.truncate_scan_packets = 2;
  const struct {
    const char* name;
    TcpScanWrites writes;
    size_t split_bytes;
    bool faults;
  } cases[] = {
      {"per packet", TcpScanWrites::kPerPacket, 0, false},
      {"back to back", TcpScanWrites::kBackToBack, 0, false},
      {"split by 7", TcpScanWrites::kSplit, 7, false},
      {"per packet with faults", TcpScanWrites::kPerPacket, 0, true},
      {"back to back with faults", TcpScanWrites::kBackToBack, 0, true},
      {"split by 1 with faults", TcpScanWrites::kSplit, 1, true},
      {"split by 0 taken as 1", TcpScanWrites::kSplit, 0, false},
      {"split larger than a revolution", TcpScanWrites::kSplit, 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultConfig faults = c.faults ? all_faults : FaultConfig{};
    faults.tcp_scan_writes = c.writes;
    faults.tcp_split_bytes = c.split_bytes;
    // The reference comes from a UDP run with the same faults. The TCP write settings are passed
    // along too, but they have no effect on datagrams.
    const Bytes expected = udpStream(faults);
    if (!c.faults) {
      // Two revolutions of 18 packets of 844 bytes make 30384 bytes. With faults the size is not
      // known beforehand, so only the clean cases check it.
      ASSERT_EQ(expected.size(), kRevolutions * 18 * kPacketSize);
    }
    const TcpResult got = tcpStream(faults, expected.size());
    ASSERT_EQ(got.stream.size(), expected.size());
    // Compared as a bool, so a mismatch prints the short message and not two streams of some 30000
    // bytes.
    EXPECT_TRUE(got.stream == expected) << "same bytes, same order";
    EXPECT_FALSE(got.more) << "nothing more";
    const uint64_t sent = got.counters.scan_packets + got.counters.junk_datagrams;
    const uint64_t writes = got.counters.tcp_scan_writes;
    switch (c.writes) {
      case TcpScanWrites::kPerPacket:
        EXPECT_GE(writes, sent) << "a write per packet";
        break;
      case TcpScanWrites::kBackToBack:
        EXPECT_LT(writes, sent) << "packets share writes";
        break;
      case TcpScanWrites::kSplit: {
        // A split size of 0 counts as 1, which also keeps the division below from dividing by
        // zero.
        const size_t chunk = std::max<size_t>(c.split_bytes, 1);
        // Each write of a revolution is at most `chunk` bytes.
        EXPECT_GE(writes, (expected.size() + chunk - 1) / chunk);
        break;
      }
    }
    EXPECT_EQ(got.counters.revolutions, static_cast<uint64_t>(kRevolutions));
    // An overflow would mean data that was not sent, so the byte comparison is backed by a count
    // of zero.
    EXPECT_EQ(got.counters.send_overflows, 0u);
  }
}

TEST(SimulatorTcpScanWrites, UdpSendsWholePacketsWhateverTheMode) {
  FaultConfig faults;
  faults.tcp_scan_writes = TcpScanWrites::kSplit;
  faults.tcp_split_bytes = 7;
  LidarSimulator sim(manual(Transport::kUdp, faults));
  sim.start();
  UdpPeer peer;
  ASSERT_TRUE(peer.exchange(sim.port(), kGetWorkMode).has_value());
  ASSERT_TRUE(sim.emitRevolution());
  const auto datagrams = peer.receiveMany(18);
  ASSERT_EQ(datagrams.size(), 18u);
  for (const auto& d : datagrams) {
    // The datagram's size and its own length field must both say 844: a split size of 7 must
    // neither cut the datagram nor change the header.
    EXPECT_EQ(d.size(), kPacketSize);
    EXPECT_EQ(be16(d, 6), kPacketSize);
  }
}

// Walks a stream of whole scan packets by their total-length field.
struct Walked {
  std::vector<int> blocks;
  std::vector<uint16_t> frame_ids;
  bool clean = true;
};
Walked walk(const Bytes& stream) {
  Walked out;
  size_t at = 0;
  // At least a whole header must remain, because the marker, length, block index and frame id are
  // read from it without further checks.
  while (at + 40 <= stream.size()) {
    if (stream[at] != 'T' || stream[at + 1] != 'Q') {
      out.clean = false;
      break;
    }
    const size_t size = be16(stream, at + 6);
    // 44 bytes is a packet with no points. Refusing smaller sizes also guarantees progress, since
    // a length of 0 would keep the loop at the same place forever.
    if (size < 44 || at + size > stream.size()) {
      out.clean = false;
      break;
    }
    out.blocks.push_back(stream[at + 15]);
    out.frame_ids.push_back(be16(stream, at + 16));
    at += size;
  }
  // The walk must end exactly at the end of the stream. A tail shorter than a header leaves the
  // loop without an error, and this is what catches it.
  out.clean = out.clean && at == stream.size();
  return out;
}

TEST(SimulatorTcpScanWrites, PacedSplitStreamCarriesWholeRevolutions) {
  SimulatorConfig config;
  config.streaming = true;
  // Starts at the last 16-bit id, so the three revolutions carry 65535, 0 and 1 and the wrap is
  // covered as well.
  config.first_frame_id = 65535;
  config.faults.tcp_scan_writes = TcpScanWrites::kSplit;
  config.faults.tcp_split_bytes = 100;
  TcpSimulator sim(config);
  TcpPeer peer(sim.port());
  // Asks for exactly three revolutions, 45576 bytes. The stream goes on after that, but the read
  // ends on a packet boundary, which walk() needs to report a clean stream.
  const Bytes stream = peer.read(3 * 18 * kPacketSize, 2000ms);
  sim.stop();
  const Walked w = walk(stream);
  EXPECT_TRUE(w.clean);
  ASSERT_EQ(w.blocks.size(), 3u * 18u);
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    EXPECT_EQ(w.blocks[i], static_cast<int>(i % 18 + 1)) << "packet " << i;
    EXPECT_EQ(w.frame_ids[i], static_cast<uint16_t>(65535 + i / 18)) << "packet " << i;
  }
  // A lower bound of 455 writes for the 45576 bytes read. The simulator may have written more
  // before it was stopped, so the count cannot be exact.
  EXPECT_GE(sim.counters().tcp_scan_writes, stream.size() / 100);
}

}  // namespace
