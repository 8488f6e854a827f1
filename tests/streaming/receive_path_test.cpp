// The receive path on byte vectors: classification, framing, datagram
// accounting and the hand-off, without sockets or a device.
#include "detail/device/receive_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/scan_packets.h"

namespace tavi_lidar::detail {
namespace {

using tavi_test::commandResponse;
using tavi_test::points;
using tavi_test::ScanPacket;

constexpr size_t kSlot = 0;
constexpr uint16_t kGetSerialNumber = 0x0209;

// The enumerators double as indexes into the array of counter values.
uint64_t count(const ReceiveCounters::Values& values, ReceiveCounter counter) {
  return values[static_cast<size_t>(counter)];
}

// Builds the packets of one complete revolution. Block indexes start at 1 and run up to `blocks`,
// which has to match the assembler's block count for the revolution to complete. Four points per
// packet are enough, as these tests look at counters and ids, not at ranges.
std::vector<std::vector<uint8_t>> revolution(size_t blocks, uint16_t frame_id) {
  std::vector<std::vector<uint8_t>> packets;
  for (size_t block = 1; block <= blocks; ++block) {
    ScanPacket packet;
    packet.block_index = static_cast<uint8_t>(block);
    packet.frame_id = frame_id;
    packet.end_angle = 35990;
    packet.payload = points(4);
    packets.push_back(packet.bytes());
  }
  return packets;
}

class ReceivePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assembler_.setBlockCount(18);
    ReceivePath::ScanSink scans;
    scans.assembler = &assembler_;
    // Reads the member at each call, so a test can switch acceptance off after the sink has been
    // installed.
    scans.accepting = [this] { return accepting_; };
    scans.publish = [this](const ScanAssembler::Revolution& done) {
      // What a frame callback would see: its revolution and the datagram
      // that completed it are already counted.
      const auto seen = path_.counters();
      // Both counters are copied at the moment of publication. Reading them after receive() had
      // returned could not tell whether they were raised before or after the callback.
      published_.push_back(done.frame_id);
      datagrams_seen_at_publish_ = count(seen, datagramsOf(kSlot));
      revolutions_seen_at_publish_ = count(seen, ReceiveCounter::revolutions_published);
    };
    path_.setScanSink(std::move(scans));
  }

  // With `handle` false the bytes are only counted and not looked at any further.
  void receive(const std::vector<uint8_t>& bytes, bool handle = true) {
    path_.onReceived(kSlot, bytes.data(), bytes.size(), handle);
  }
  uint64_t counter(ReceiveCounter which) const { return count(path_.counters(), which); }

  // The exchange's request is answered, on the same thread, with `answer`.
  std::vector<uint8_t> answer_;
  // Sending a request feeds `answer_` straight back into the receive path, so the answer arrives
  // before the send function has returned. The lambda uses `path_`, which is declared later; this
  // works because it runs only when a test makes a request.
  CommandExchange exchange_{[this](const std::vector<uint8_t>&) { receive(answer_); }};
  ScanAssembler assembler_;
  // Takes the exchange by reference, and its sink points at the assembler, so both are declared
  // before it: they are built first and destroyed last.
  ReceivePath path_{exchange_};
  bool accepting_ = true;
  std::vector<uint16_t> published_;
  uint64_t datagrams_seen_at_publish_ = 0;
  uint64_t revolutions_seen_at_publish_ = 0;
};

TEST_F(ReceivePathTest, AnAnswerReachesTheExchangeWithItsDatagramCounted) {
  answer_ = commandResponse(kGetSerialNumber, {'S', 'N', '1'});
  std::vector<uint8_t> buffer(8, 0);
  size_t length = 0;
  EXPECT_EQ(exchange_.getOption(kGetSerialNumber, buffer.data(), buffer.size(), &length), 0);
  EXPECT_EQ(length, 3U);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "SN1");
  EXPECT_EQ(counter(datagramsOf(kSlot)), 1U);
  // The byte counter covers the whole packet as received, not just the three payload bytes that
  // getOption() copied out.
  EXPECT_EQ(counter(bytesOf(kSlot)), answer_.size());
}

TEST_F(ReceivePathTest, RefusedPacketsAreCountedByCauseWithTheirDatagramOnce) {
  auto bad_crc = commandResponse(kGetSerialNumber, {1, 2});
  // Flips all bits of the last byte, so the packet keeps its marker and length but no longer
  // matches its checksum.
  bad_crc.back() ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ReceiveCounter refused;
  };
  const Case cases[] = {
      {"one byte", {0x01}, ReceiveCounter::packets_refused_marker},
      {"no marker", {0x12, 0x34, 0x56}, ReceiveCounter::packets_refused_marker},
      {"bad CRC", bad_crc, ReceiveCounter::answers_refused_crc},
      {"short answer", {0x01, 0xFE, 0x01, 0x00}, ReceiveCounter::answers_refused_length},
  };
  // Has to exist before the loop, so that it captures what the refusals log.
  tavi_test::LogCapture logs;
  uint64_t datagrams = 0;
  for (const Case& c : cases) {
    // Read anew for each case because the first two share a counter: it goes from 0 to 1 and then
    // from 1 to 2.
    const uint64_t before = counter(c.refused);
    receive(c.bytes);
    ++datagrams;
    EXPECT_EQ(counter(c.refused), before + 1) << c.name;
    // Goes up by one per case whatever the cause, so a refused packet is neither left out nor
    // counted twice.
    EXPECT_EQ(counter(datagramsOf(kSlot)), datagrams) << c.name;
  }
  EXPECT_TRUE(logs.contains("Data size is too small"));
}

TEST_F(ReceivePathTest, ARevolutionIsPublishedAfterItsCountersAndDatagram) {
  const auto packets = revolution(18, 7);
  for (const auto& packet : packets) {
    receive(packet);
  }
  // Comparing the whole list also proves that the revolution was published just once.
  ASSERT_EQ(published_, std::vector<uint16_t>{7});
  // The 18th datagram, which completes the revolution, is included, so it must be counted before
  // its contents are processed.
  EXPECT_EQ(datagrams_seen_at_publish_, 18U);
  EXPECT_EQ(revolutions_seen_at_publish_, 1U);
  EXPECT_EQ(counter(ReceiveCounter::scan_packets_accepted), 18U);
}

TEST_F(ReceivePathTest, ScanDataIsOnlyCountedAsADatagramWhileNotAccepted) {
  accepting_ = false;
  for (const auto& packet : revolution(18, 1)) {
    receive(packet);
  }
  // A socket whose data is only counted never reaches the classification.
  receive({0x12, 0x34}, false);
  EXPECT_TRUE(published_.empty());
  // 18 scan packets plus the two-byte datagram received with `handle` false.
  EXPECT_EQ(counter(datagramsOf(kSlot)), 19U);
  EXPECT_EQ(counter(ReceiveCounter::scan_packets_accepted), 0U);
  // Those two bytes carry no marker and would have raised this counter if they had been
  // classified.
  EXPECT_EQ(counter(ReceiveCounter::packets_refused_marker), 0U);
}

TEST_F(ReceivePathTest, OverTcpPacketsAreCutFromChunksAndEachChunkIsOneDatagram) {
  // From here on the input is treated as a byte stream: a packet may start in one call and end in
  // a later one.
  path_.useStreamFramer();
  std::vector<uint8_t> stream;
  for (const auto& packet : revolution(18, 3)) {
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  const auto answer = commandResponse(kGetSerialNumber, {9});
  // An answer directly behind the last scan packet makes the framer tell two kinds of packet apart
  // in one stream.
  stream.insert(stream.end(), answer.begin(), answer.end());
  // Shorter than a packet, so each packet is spread over several calls and has to be put together
  // again.
  constexpr size_t kChunk = 7;
  uint64_t chunks = 0;
  for (size_t at = 0; at < stream.size(); at += kChunk) {
    // The last chunk may be shorter: a stream of 100 bytes would give 14 chunks of 7 and one of 2.
    const size_t size = std::min(kChunk, stream.size() - at);
    path_.onReceived(kSlot, stream.data() + at, size, true);
    ++chunks;
  }
  EXPECT_EQ(published_, std::vector<uint16_t>{3});
  EXPECT_EQ(counter(ReceiveCounter::scan_packets_accepted), 18U);
  // The counter follows the calls, not the packets cut from them, while the byte counter adds up
  // to the whole stream.
  EXPECT_EQ(counter(datagramsOf(kSlot)), chunks);
  EXPECT_EQ(counter(bytesOf(kSlot)), stream.size());
  // A cut at the wrong place would leave pieces without a marker or with a wrong checksum, so both
  // counters at zero show that the packet borders were found.
  EXPECT_EQ(counter(ReceiveCounter::packets_refused_marker), 0U);
  EXPECT_EQ(counter(ReceiveCounter::answers_refused_crc), 0U);
}

}  // namespace
}  // namespace tavi_lidar::detail
