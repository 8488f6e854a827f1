// Steady streaming allocates nothing per packet: every allocation on the
// test thread is counted while packets go through the receive path's parts.
// A revolution's points are decoded into the buffer its frame adopts, which
// is the one allocation per revolution.
#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include "detail/device/device_impl.h"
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

TEST(SteadyStreaming, AssemblingAllocatesOnlyTheFramesBufferPerRevolution) {
  ScanAssembler assembler;
  assembler.setBlockCount(18);
  const auto packets = revolutionPackets();
  size_t revolutions = 0;
  size_t allocations = 0;
  for (int round = 0; round < 20; ++round) {
    for (const auto& bytes : packets) {
      const size_t before = tavi_test::threadAllocationCount();
      ScanAssembler::Revolution* revolution = assembler.add(bytes.data(), bytes.size());
      allocations += tavi_test::threadAllocationCount() - before;
      if (revolution != nullptr) {
        ++revolutions;
        EXPECT_EQ(revolution->meta.scan_size, 3600u);
        revolution->points.reset();  // taken by the frame
      }
    }
  }
  EXPECT_EQ(revolutions, 20u);
  EXPECT_EQ(allocations, 20u);
}

// The frame adopts the revolution's buffer: building it costs the
// implementation and the shared frame, and copies no point.
TEST(SteadyStreaming, TheFrameAdoptsTheRevolutionsPoints) {
  ScanAssembler assembler;
  assembler.setBlockCount(18);
  ScanAssembler::Revolution* revolution = nullptr;
  for (const auto& bytes : revolutionPackets()) {
    revolution = assembler.add(bytes.data(), bytes.size());
  }
  ASSERT_NE(revolution, nullptr);
  const auto ranges = revolution->ranges();
  const auto intensities = revolution->intensities();
  const uint8_t* points = revolution->points.get();

  const size_t before = tavi_test::threadAllocationCount();
  const std::shared_ptr<Frame> frame = DeviceImpl::buildScanFrame(*revolution);
  EXPECT_EQ(tavi_test::threadAllocationCount() - before, 2u);

  EXPECT_EQ(frame->data(), points);
  EXPECT_EQ(frame->size(), 3600u * 4);
  const LidarScan scan = std::dynamic_pointer_cast<ScanFrame>(frame)->toScan();
  EXPECT_EQ(scan.ranges, ranges);
  EXPECT_EQ(scan.intensities, intensities);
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
