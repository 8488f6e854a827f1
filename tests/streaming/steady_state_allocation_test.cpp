// Steady streaming allocates nothing per packet: every allocation on the
// test thread is counted while packets go through the receive path's parts.
#include <gtest/gtest.h>

#include "detail/device/scan_assembler.h"
#include "detail/protocol/tcp_stream_framer.h"
#include "support/allocation_counter.h"
#include "support/scan_packets.h"

namespace tavi_lidar::detail {
namespace {

std::vector<std::vector<uint8_t>> revolutionPackets() {
  std::vector<std::vector<uint8_t>> packets;
  for (uint8_t block = 1; block <= 18; ++block) {
    tavi_test::ScanPacket packet;
    packet.block_index = block;
    packet.payload = tavi_test::points(200, block);
    packets.push_back(packet.bytes());
  }
  return packets;
}

TEST(SteadyStreaming, AssemblingAllocatesNothingPerPacket) {
  ScanAssembler assembler;
  assembler.setBlockCount(18);
  const auto packets = revolutionPackets();
  // One revolution first, so that reused arrays have reached their size.
  for (const auto& bytes : packets) {
    assembler.add(bytes.data(), bytes.size());
  }
  const size_t before = tavi_test::threadAllocationCount();
  size_t revolutions = 0;
  for (int round = 0; round < 20; ++round) {
    for (const auto& bytes : packets) {
      revolutions += assembler.add(bytes.data(), bytes.size()) != nullptr;
    }
  }
  EXPECT_EQ(tavi_test::threadAllocationCount() - before, 0u);
  EXPECT_EQ(revolutions, 20u);
}

TEST(SteadyStreaming, FramingATcpStreamAllocatesNothing) {
  std::vector<uint8_t> stream;
  for (const auto& bytes : revolutionPackets()) {
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  TcpStreamFramer framer;
  size_t packets = 0;
  auto count = [&](const uint8_t*, size_t) { ++packets; };
  const size_t before = tavi_test::threadAllocationCount();
  // Whole, then cut into chunks of odd sizes that split headers and payloads.
  framer.push(stream.data(), stream.size(), count);
  for (size_t chunk : {1u, 7u, 333u, 1500u}) {
    for (size_t at = 0; at < stream.size(); at += chunk) {
      framer.push(stream.data() + at, std::min(chunk, stream.size() - at), count);
    }
  }
  EXPECT_EQ(tavi_test::threadAllocationCount() - before, 0u);
  EXPECT_EQ(packets, 5u * 18);
}

}  // namespace
}  // namespace tavi_lidar::detail
