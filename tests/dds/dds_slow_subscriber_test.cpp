// A subscriber that stops reading (a stopped process, as a reader on a
// congested link) neither slows the device nor grows the publisher.

#include <gtest/gtest.h>
#include <signal.h>
#include <tavi_lidar/dds_publisher.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (its header is not installed with g++).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "dds/child_process.h"
#include "dds/dds_test_network.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_lidar {
namespace {

using namespace std::chrono_literals;

// Memory this process holds, in bytes: its resident set, or under
// AddressSanitizer (whose quarantine keeps freed memory resident) the heap
// bytes allocated and not yet freed.
size_t residentBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#endif
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(DdsSlowSubscriber, AStoppedReaderCostsTheDeviceNothing) {
  tavi_test::useLoopbackDds();
  const int domain = tavi_test::testDomain();
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  auto device = DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator, "slow"));
  std::atomic<uint64_t> frames{0};
  device->registerFrameObserver(1, [&frames](std::shared_ptr<Frame>) { ++frames; });
  ASSERT_EQ(device->start(), 0);

  DdsPublisherOptions options;
  options.topic = "/slow/scan";
  options.domain = domain;
  DdsPublisher publisher(device, options);
  publisher.start();

  tavi_test::ChildProcess reader({TAVI_DDS_TEST_SUBSCRIBER, "--domain", std::to_string(domain),
                                  "--duration-ms", "60000", "--scan", "rt/slow/scan"},
                                 {});
  ASSERT_TRUE(reader.started());
  std::string line;
  ASSERT_TRUE(reader.readLine(line, 10s));
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(
      tavi_test::waitUntil([&] { return publisher.statistics().matched_readers == 1; }, 10s));

  // Warm up with the reader reading, then stop it: it neither takes nor
  // acknowledges anything from here on.
  tavi_lidar_sim::BlastOptions warm_up;
  warm_up.revolutions = 60;
  warm_up.rate_hz = 300;
  ASSERT_TRUE(simulator->startBlast(warm_up));
  ASSERT_TRUE(simulator->waitForBlast(10s));
  ASSERT_TRUE(tavi_test::waitUntil([&] { return frames.load() == 60; }));
  reader.signal(SIGSTOP);
  const size_t resident_before = residentBytes();

  // 900 revolutions of some 29 kB each as LaserScan: kept for the stopped
  // reader they would be over 25 MB.
  tavi_lidar_sim::BlastOptions blast;
  blast.revolutions = 900;
  blast.rate_hz = 450;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(simulator->startBlast(blast));
  ASSERT_TRUE(simulator->waitForBlast(30s));
  ASSERT_TRUE(tavi_test::waitUntil([&] { return frames.load() == 960; }));
  const auto took = std::chrono::steady_clock::now() - started;
  publisher.stop();
  const size_t resident_after = residentBytes();

  // Every revolution reached the device and was handed to the publisher.
  EXPECT_EQ(simulator->counters().revolutions, 960u);
  const DdsPublisherStatistics statistics = publisher.statistics();
  EXPECT_EQ(statistics.frames_queued, 960u);
  EXPECT_EQ(statistics.scans_published + statistics.frames_dropped, 960u);
  EXPECT_EQ(statistics.write_errors, 0u);
  // A generous guard against the 2 s blast being held up by the writer.
  EXPECT_LT(took, 20s);
  EXPECT_LT(resident_after, resident_before + size_t{12} * 1024 * 1024)
      << "before " << resident_before << " after " << resident_after;
  reader.signal(SIGCONT);
}

}  // namespace
}  // namespace tavi_lidar
