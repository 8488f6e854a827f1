// Steady streaming allocates nothing per packet: every allocation on the
// test thread is counted while packets are fed to the receive path.
#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include <cstdlib>
#include <new>

#include "detail/device/device_impl.h"
#include "scan_packet_builder.h"
#include "support/sim_device.h"

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
}  // namespace

void* operator new(size_t size) {
  if (g_counting) {
    ++g_allocations;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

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
      g_allocations = 0;
      g_counting = true;
      device.onScanDataReceived(packets[i].data(), packets[i].size());
      g_counting = false;
      (i + 1 < packets.size() ? per_packet : per_revolution) += g_allocations;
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
