// Simulator faults and the exact counter changes they cause.
#include <gtest/gtest.h>
#include <tavi_lidar/command_interface.h>

#include <array>
#include <functional>
#include <string>

#include "health/health_support.h"
#include "support/scan_packets.h"

namespace {

using tavi_lidar::DeviceStatistics;
using tavi_lidar::LidarOption;
using tavi_lidar_sim::FaultConfig;
using tavi_test::StreamingRig;

// The counters a case checks; every one not named stays zero.
struct Expected {
  uint64_t scan_packets_accepted = 0;
  uint64_t scan_packets_too_small = 0;
  // Packets that declare more bytes than arrived.
  uint64_t scan_packets_past_received = 0;
  uint64_t scan_packets_overflow = 0;
  uint64_t revolutions_published = 0;
  uint64_t revolutions_incomplete = 0;
  uint64_t revolutions_overflowed = 0;
  uint64_t revolutions_missing = 0;
  // In the command cases below, each command sent ends up as either answered or timed out.
  uint64_t commands_sent = 0;
  uint64_t commands_answered = 0;
  uint64_t commands_timed_out = 0;
  // Packets that open with no known marker; those with a marker but a bad length are counted
  // elsewhere.
  uint64_t packets_refused_marker = 0;
  uint64_t answers_refused_crc = 0;
  uint64_t answers_refused_length = 0;
};

// Compares every field, so a fault that also moves a counter its case does not name fails too. The
// dropped counters must stay at zero because these rigs leave the complete-revolutions setting
// off.
void expectCounters(const DeviceStatistics& s, const Expected& e, const std::string& name) {
  EXPECT_EQ(s.scan_packets_accepted, e.scan_packets_accepted) << name;
  EXPECT_EQ(s.scan_packets_too_small, e.scan_packets_too_small) << name;
  EXPECT_EQ(s.scan_packets_past_received, e.scan_packets_past_received) << name;
  EXPECT_EQ(s.scan_packets_overflow, e.scan_packets_overflow) << name;
  EXPECT_EQ(s.revolutions_published, e.revolutions_published) << name;
  EXPECT_EQ(s.revolutions_incomplete, e.revolutions_incomplete) << name;
  EXPECT_EQ(s.revolutions_overflowed, e.revolutions_overflowed) << name;
  EXPECT_EQ(s.revolutions_missing, e.revolutions_missing) << name;
  EXPECT_EQ(s.commands_sent, e.commands_sent) << name;
  EXPECT_EQ(s.commands_answered, e.commands_answered) << name;
  EXPECT_EQ(s.commands_timed_out, e.commands_timed_out) << name;
  EXPECT_EQ(s.packets_refused_marker, e.packets_refused_marker) << name;
  EXPECT_EQ(s.answers_refused_crc, e.answers_refused_crc) << name;
  EXPECT_EQ(s.answers_refused_length, e.answers_refused_length) << name;
  EXPECT_EQ(s.revolutions_dropped_incomplete + s.revolutions_dropped_duplicated +
                s.revolutions_dropped_out_of_order,
            0U)
      << name;
}

// A scan packet of `points` points, block `block`, frame 0.
std::vector<uint8_t> scanPacket(uint8_t block, size_t points, int total_length = -1) {
  tavi_test::ScanPacket packet;
  packet.block_index = block;
  packet.payload = tavi_test::points(points);
  packet.total_length = total_length;
  return packet.bytes();
}

// `act` sets the fault and sends the packets; `expected` holds the counts since the rig's last
// reset.
struct ScanCase {
  std::string name;
  std::function<void(StreamingRig&)> act;
  Expected expected;
};

TEST(StatisticsFaults, ScanFaultsGiveTheirCounters) {
  // A revolution is 18 packets, so two clean ones give 36 accepted.
  const std::vector<ScanCase> cases = {
      {"clean", [](StreamingRig& rig) { rig.emit(2); },
       Expected{.scan_packets_accepted = 36, .revolutions_published = 2}},
      // One in ten packets not sent: block 10, then blocks 2 and 12 of the next.
      {"dropped_blocks",
       [](StreamingRig& rig) {
         // The fault must be set before emitting. Three of the 36 packets are left out, which
         // gives 33 accepted; both revolutions are still published, and both count as incomplete.
         rig.simulator->updateFaults([](FaultConfig& f) { f.scan_drop_share = 0.1; });
         rig.emit(2);
       },
       Expected{
           .scan_packets_accepted = 33, .revolutions_published = 2, .revolutions_incomplete = 2}},
      {"skipped_frame_ids",
       [](StreamingRig& rig) {
         // The first revolution only sets the starting point, so beginning at 10 adds nothing to
         // the missing count. The jump from 10 to 13 then adds 13 - 10 - 1 = 2.
         rig.simulator->setNextFrameId(10);
         rig.emit(1);
         rig.simulator->setNextFrameId(13);  // 11 and 12 never come
         rig.emit(1);
       },
       Expected{.scan_packets_accepted = 36, .revolutions_published = 2, .revolutions_missing = 2}},
      {"skipped_frame_ids_across_the_wrap",
       [](StreamingRig& rig) {
         // Frame ids are 16 bits wide and 0 follows 65535. From 65535 to 1 is a step of 2, so one
         // revolution is missing, not tens of thousands.
         rig.simulator->setNextFrameId(65534);
         rig.emit(2);                       // 65534, 65535
         rig.simulator->setNextFrameId(1);  // 0 never comes
         rig.emit(1);
       },
       Expected{.scan_packets_accepted = 54, .revolutions_published = 3, .revolutions_missing = 1}},
      {"truncated_scan_packets",
       [](StreamingRig& rig) {
         // All 18 packets of the revolution arrive shorter than they declare. None is accepted, so
         // no revolution starts, and none is counted as published or incomplete.
         rig.simulator->updateFaults([](FaultConfig& f) { f.truncate_scan_packets = 10; });
         rig.emit(1);
       },
       Expected{.scan_packets_past_received = 18}},
      {"oversized_and_short_packets",
       [](StreamingRig& rig) {
         ASSERT_TRUE(rig.simulator->sendRaw(scanPacket(1, 3700)));    // above 14405 bytes
         // With no points the packet is a bare header of 44 bytes, while its length field says
         // 200: 200 - 44 = 156 bytes that never came.
         ASSERT_TRUE(rig.simulator->sendRaw(scanPacket(1, 0, 200)));  // claims 156 bytes
         // The marker is valid, so this counts as a scan packet that is too small and not as a
         // refused marker.
         ASSERT_TRUE(rig.simulator->sendRaw({'T', 'Q', 0, 1, 2}));    // shorter than a header
         // sendRaw() does not wait as emit() does, so the counters could be read too early without
         // this.
         rig.settle();
       },
       Expected{.scan_packets_too_small = 1,
                .scan_packets_past_received = 1,
                .scan_packets_overflow = 1,
                .revolutions_overflowed = 1}},
      // Junk after every 9th packet, four kinds in turn: one byte, an unknown
      // marker, a scan packet and a response both shorter than a header.
      {"junk_between_packets",
       [](StreamingRig& rig) {
         // 36 packets give 36 / 9 = 4 pieces of junk, one of each kind. The single byte and the
         // unknown marker make up the two refused markers, and the two short packets add one count
         // each.
         rig.simulator->updateFaults([](FaultConfig& f) { f.junk_every = 9; });
         rig.emit(2);
       },
       Expected{.scan_packets_accepted = 36,
                .scan_packets_too_small = 1,
                .revolutions_published = 2,
                .packets_refused_marker = 2,
                .answers_refused_length = 1}},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so that faults, frame ids and counters do not carry over.
    StreamingRig rig;
    // A failed ASSERT inside `act` leaves only that function; the counters are still compared
    // afterwards.
    c.act(rig);
    expectCounters(rig.device->getStatistics(), c.expected, c.name);
  }
}

struct CommandCase {
  std::string name;
  std::function<void(FaultConfig&)> fault;
  Expected expected;
};

TEST(StatisticsFaults, AnswerFaultsGiveRefusedAndTimedOutExchanges) {
  // A refused answer does not end the exchange: the device goes on waiting until the time-out.
  // That is why the wrong CRC and the bad length each count once as refused and once as timed out.
  const std::vector<CommandCase> cases = {
      {"answered", [](FaultConfig&) {}, Expected{.commands_sent = 1, .commands_answered = 1}},
      {"silent", [](FaultConfig& f) { f.silent = true; },
       Expected{.commands_sent = 1, .commands_timed_out = 1}},
      {"wrong_crc", [](FaultConfig& f) { f.wrong_crc = true; },
       Expected{.commands_sent = 1, .commands_timed_out = 1, .answers_refused_crc = 1}},
      {"length_above_the_limit", [](FaultConfig& f) { f.oversized_length_field = 200; },
       Expected{.commands_sent = 1, .commands_timed_out = 1, .answers_refused_length = 1}},
  };
  for (const auto& c : cases) {
    StreamingRig rig;
    // Stopping ends the stream, and rebase() then clears what start and stop have counted, so that
    // the one command below is all that is left. The fault is set only after that, so it cannot
    // disturb the stop.
    ASSERT_EQ(rig.device->stop(), 0);
    rig.rebase();
    rig.simulator->updateFaults(c.fault);
    std::array<uint8_t, 64> buffer{};
    size_t length = 0;
    // The result is ignored because most cases make the read fail; the counters are what is
    // tested.
    rig.device->getOption(LidarOption::SERIAL_NUMBER, buffer.data(), buffer.size(), &length);
    // A datagram is counted just after it is handled, so the call may return before its answer is
    // in the statistics. In the silent case nothing was sent, and this returns at once.
    rig.settle();
    expectCounters(rig.device->getStatistics(), c.expected, c.name);
  }
}

}  // namespace
