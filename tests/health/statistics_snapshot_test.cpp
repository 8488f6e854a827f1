// Snapshots under load: consistent groups from any thread, reset, and the
// kernel's own drops while the transport thread is held up.
#include <gtest/gtest.h>
#include <tavi_lidar/stream_config.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "health/health_support.h"

namespace {

using namespace std::chrono_literals;
using tavi_lidar::CounterValue;
using tavi_lidar::DeviceStatistics;
using tavi_lidar::forEachCounter;
using tavi_lidar::LidarStreamType;

constexpr uint64_t kBlocks = 18;
constexpr uint64_t kPacketBytes = 844;  // 200 points of 4 bytes, header and trailer

const tavi_lidar::ChannelStatistics& onlyChannel(const DeviceStatistics& statistics) {
  EXPECT_EQ(statistics.channels.size(), 1U);
  return statistics.channels.front();
}

TEST(StatisticsSnapshot, SnapshotsFromSeveralThreadsWhileStreamingAreConsistent) {
  tavi_lidar_sim::SimulatorConfig config;
  auto simulator = tavi_test::startSimulator(config);
  auto device = tavi_lidar::DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));

  // The frame callback reads the statistics too, on the transport thread:
  // its own revolution is already counted.
  std::atomic<bool> callback_saw_its_revolution{true};
  std::atomic<uint64_t> callbacks{0};
  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  streams->enableStream(LidarStreamType::SCAN, 30.0);
  ASSERT_EQ(device->start(streams,
                          [&](std::shared_ptr<tavi_lidar::Frame>) {
                            const uint64_t seen = ++callbacks;
                            if (device->getStatistics().revolutions_published < seen) {
                              callback_saw_its_revolution = false;
                            }
                          }),
            0);
  ASSERT_TRUE(tavi_test::waitUntil([&] { return callbacks.load() >= 3; }));
  ASSERT_TRUE(callback_saw_its_revolution.load());
  // From here on, counts start at the reset; each datagram is counted with
  // its effects, so the groups below hold exactly.
  device->resetStatistics();

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::vector<std::string> failures(4);
  for (size_t t = 0; t < failures.size(); ++t) {
    readers.emplace_back([&, t] {
      DeviceStatistics previous;
      while (!stop.load()) {
        const DeviceStatistics s = device->getStatistics();
        const auto& channel = s.channels.front();
        const bool consistent =
            channel.bytes_received == channel.datagrams_received * kPacketBytes &&
            s.scan_packets_accepted == channel.datagrams_received &&
            // The reset may fall inside a revolution: blocks and revolutions
            // differ by less than one revolution either way.
            s.scan_packets_accepted + kBlocks > s.revolutions_published * kBlocks &&
            s.scan_packets_accepted < (s.revolutions_published + 1) * kBlocks &&
            s.revolutions_published >= previous.revolutions_published &&
            s.revolutions_incomplete == 0 && s.revolutions_missing == 0;
        if (!consistent && failures[t].empty()) {
          failures[t] = "datagrams " + std::to_string(channel.datagrams_received) + ", bytes " +
                        std::to_string(channel.bytes_received) + ", accepted " +
                        std::to_string(s.scan_packets_accepted) + ", published " +
                        std::to_string(s.revolutions_published);
        }
        previous = s;
      }
    });
  }
  EXPECT_TRUE(tavi_test::waitUntil(
      [&] { return device->getStatistics().revolutions_published >= 15; }, 10s));
  stop = true;
  for (auto& reader : readers) {
    reader.join();
  }
  for (const auto& failure : failures) {
    EXPECT_TRUE(failure.empty()) << failure;
  }
  ASSERT_EQ(device->stop(), 0);
}

TEST(StatisticsSnapshot, ResetStartsEveryCounterAgain) {
  tavi_test::StreamingRig rig;
  rig.emit(2);
  const DeviceStatistics before = rig.device->getStatistics();
  EXPECT_EQ(before.revolutions_published, 2U);
  EXPECT_EQ(onlyChannel(before).datagrams_received, 2 * kBlocks);
  EXPECT_GT(onlyChannel(before).receive_buffer_bytes, 0U);

  rig.simulator->clearObservations();
  rig.device->resetStatistics();
  const DeviceStatistics after = rig.device->getStatistics();
  EXPECT_EQ(after.revolutions_published, 0U);
  EXPECT_EQ(after.scan_packets_accepted, 0U);
  EXPECT_EQ(after.frames_dropped_from_queue, 0U);
  EXPECT_EQ(onlyChannel(after).datagrams_received, 0U);
  EXPECT_EQ(onlyChannel(after).bytes_received, 0U);
  EXPECT_EQ(onlyChannel(after).kernel_drops, 0U);
  EXPECT_EQ(onlyChannel(after).receive_buffer_bytes, onlyChannel(before).receive_buffer_bytes);
  forEachCounter(after,
                 [](const CounterValue& counter) { EXPECT_EQ(counter.value, 0U) << counter.name; });

  // Ten frames are kept: with two still queued, twelve more push out four.
  rig.emit(12);
  // The queue drop of the last frame follows its revolution's count.
  tavi_test::waitUntil([&] { return rig.device->getStatistics().frames_dropped_from_queue >= 4; });
  EXPECT_EQ(rig.device->getStatistics().frames_dropped_from_queue, 4U);
}

TEST(StatisticsSnapshot, ForEachCounterWalksEveryFieldOnceWithItsValue) {
  DeviceStatistics statistics;
  uint64_t next = 1;
  // Distinct values through the fields themselves, read back by the walk.
  for (uint64_t* field : {&statistics.scan_packets_accepted, &statistics.revolutions_missing,
                          &statistics.commands_timed_out, &statistics.answers_refused_crc,
                          &statistics.stream_restarts}) {
    *field = next++;
  }
  std::vector<std::string> names;
  uint64_t sum = 0;
  forEachCounter(statistics, [&](const CounterValue& counter) {
    names.emplace_back(counter.name);
    sum += counter.value;
    EXPECT_NE(std::string(counter.unit), "") << counter.name;
    EXPECT_NE(std::string(counter.description), "") << counter.name;
  });
  EXPECT_EQ(sum, 1U + 2 + 3 + 4 + 5);
  EXPECT_EQ(names.front(), "scan_packets_accepted");
  EXPECT_EQ(names.back(), "stream_restarts");
  // Every uint64_t after `channels` is a counter of the table.
  EXPECT_EQ(names.size(),
            (sizeof(DeviceStatistics) - offsetof(DeviceStatistics, scan_packets_accepted)) /
                sizeof(uint64_t));
}

TEST(StatisticsSnapshot, BlastWhileTheTransportThreadIsHeldShowsKernelDrops) {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(config);
  auto device = tavi_lidar::DeviceFactory::create(tavi_test::simulatorDeviceConfig(*simulator));
  if (!onlyChannel(device->getStatistics()).kernel_drops_available) {
    GTEST_SKIP() << "the kernel does not report socket drops (SO_MEMINFO)";
  }

  // The first frame callback holds the transport thread until released.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<bool> holding{false};
  auto streams = std::make_shared<tavi_lidar::StreamConfig>();
  ASSERT_EQ(device->start(streams,
                          [&](std::shared_ptr<tavi_lidar::Frame>) {
                            std::unique_lock<std::mutex> lock(mutex);
                            holding = true;
                            released_cv.wait_for(lock, 20s, [&] { return released; });
                          }),
            0);
  // Every answer counted before both counts start again.
  ASSERT_TRUE(tavi_test::waitUntil([&] {
    return onlyChannel(device->getStatistics()).datagrams_received >=
           simulator->counters().responses;
  }));
  simulator->clearObservations();
  device->resetStatistics();
  ASSERT_TRUE(simulator->emitRevolution());
  ASSERT_TRUE(tavi_test::waitUntil([&] { return holding.load(); }));

  tavi_lidar_sim::BlastOptions blast;
  blast.revolutions = 2000;
  blast.duration = 10s;
  ASSERT_TRUE(simulator->startBlast(blast));
  ASSERT_TRUE(simulator->waitForBlast(15s));
  // Readable while the transport thread is held.
  const auto held = onlyChannel(device->getStatistics());
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  released_cv.notify_all();

  EXPECT_GT(held.kernel_drops, 0U);
  const uint64_t sent = simulator->counters().scan_packets;
  // Whatever was sent is received or dropped by the socket; drops before it
  // (in the loopback backlog) are not the socket's, so the sum may fall
  // short but never exceeds what was sent.
  tavi_test::waitUntil(
      [&] {
        const auto channel = onlyChannel(device->getStatistics());
        return channel.datagrams_received + channel.kernel_drops >= sent;
      },
      2s);
  const auto channel = onlyChannel(device->getStatistics());
  EXPECT_LE(channel.datagrams_received + channel.kernel_drops, sent);
  EXPECT_GT(channel.datagrams_received, 1U);
  EXPECT_GE(channel.kernel_drops, held.kernel_drops);
  ASSERT_EQ(device->stop(), 0);
}

}  // namespace
