// Steady streaming allocates nothing per packet: every allocation on the
// test thread is counted while packets are fed to the receive path.
#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include "detail/device/device_impl.h"
#include "scan_packet_builder.h"
#include "support/allocation_counter.h"
#include "support/sim_device.h"

namespace tavi_lidar::detail {
namespace {

TEST(SteadyStreaming, PacketsWithinARevolutionAllocateNothing) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  DeviceImpl device(tavi_test::simulatorDeviceConfig(*simulator));
  ASSERT_EQ(device.start(), 0);

  std::vector<std::vector<uint8_t>> packets;
  for (uint8_t block = 1; block <= 18; ++block) {
    tavi_test::ScanPacket packet;
    packet.block_index = block;
    packet.payload = tavi_test::points(200, block);
    packets.push_back(packet.bytes());
  }
  // One revolution first, so that reused buffers have reached their size.
  for (const auto& bytes : packets) {
    device.onScanDataReceived(bytes.data(), bytes.size());
  }

  size_t per_packet = 0;
  size_t per_revolution = 0;
  for (int revolution = 0; revolution < 20; ++revolution) {
    for (size_t i = 0; i < packets.size(); ++i) {
      const size_t before = tavi_test::threadAllocationCount();
      device.onScanDataReceived(packets[i].data(), packets[i].size());
      (i + 1 < packets.size() ? per_packet : per_revolution) +=
          tavi_test::threadAllocationCount() - before;
    }
    device.waitForFrame(std::chrono::milliseconds(0));
  }
  EXPECT_EQ(per_packet, 0u);
  // Completing a revolution allocates the frame (implementation, buffer, shared
  // frame) and possibly a queue node, nothing per point.
  EXPECT_LE(per_revolution, 20u * 5);
}

}  // namespace
}  // namespace tavi_lidar::detail
