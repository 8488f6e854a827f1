// The receive-buffer pool of a channel: its blocks keep their shape (a first
// block of the configured size, each further block twice the previous), what
// it hands out never overlaps and what comes back is used again, and its
// first block costs address space, not memory: a device with the default
// 16 MiB pool keeps resident about what its buffers use. (The tracker lines
// of the pool are pinned in tests/network_comm/udp_channel_test.cpp.)

#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <foonathan/memory/error.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "detail/network_comm/channel.h"
#include "detail/network_comm/receive_node_pool.h"
#include "support/sim_device.h"
#include "support/wait_until.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVI_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVI_TEST_UNDER_SANITIZER 1
#endif
#endif

namespace {

using tavi_lidar::detail::kReceivePoolFirstBlockSize;
using tavi_lidar::detail::kReceivePoolNodeSize;
using tavi_lidar::detail::ReceiveNodePool;

constexpr size_t kMiB = 1024 * 1024;

uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
  }
  return 0;
}

bool residentMemoryIsOurs() {
#ifdef TAVI_TEST_UNDER_SANITIZER
  return false;
#else
  return true;
#endif
}

// Fills an allocation with a pattern of its own and checks it later: an
// overlap with another allocation shows as a changed byte.
struct Filled {
  uint8_t* memory;
  size_t size;
  uint8_t pattern;

  void fill() const { std::memset(memory, pattern, size); }
  bool intact() const {
    for (size_t i = 0; i < size; ++i) {
      if (memory[i] != pattern) {
        return false;
      }
    }
    return true;
  }
};

TEST(ReceiveNodePool, BlocksGrowByTwiceThePreviousOnlyWhenTheNewestIsFull) {
  struct Case {
    const char* name;
    size_t first_block;
    std::vector<size_t> arrays;  // bytes, allocated in order, none freed
    size_t blocks;               // blocks taken afterwards
  };
  const Case cases[] = {
      {"one small array", 65536, {100}, 1},
      {"arrays filling the first block", 65536, {30000, 30000}, 1},
      {"an array beyond the rest of the first", 65536, {60000, 60000}, 2},
      {"beyond the second", 65536, {60000, 60000, 100000}, 3},
      {"the default block holds many datagrams", kReceivePoolFirstBlockSize,
       std::vector<size_t>(1000, 1500), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveNodePool pool(kReceivePoolNodeSize, c.first_block);
    EXPECT_EQ(pool.blockCount(), 1U);
    EXPECT_EQ(pool.nextBlockSize(), 2 * c.first_block);
    std::vector<Filled> taken;
    for (size_t i = 0; i < c.arrays.size(); ++i) {
      auto* memory = static_cast<uint8_t*>(pool.allocate_array(c.arrays[i], 1, 1));
      taken.push_back({memory, c.arrays[i], static_cast<uint8_t>(i + 1)});
      taken.back().fill();
    }
    for (const Filled& f : taken) {
      EXPECT_TRUE(f.intact());
    }
    EXPECT_EQ(pool.blockCount(), c.blocks);
    EXPECT_EQ(pool.nextBlockSize(), c.first_block << c.blocks);
    for (const Filled& f : taken) {
      pool.deallocate_array(f.memory, f.size, 1, 1);
    }
  }
}

TEST(ReceiveNodePool, WhatComesBackIsUsedAgainWithoutOverlap) {
  ReceiveNodePool pool(kReceivePoolNodeSize, 65536);
  // A buffer growing on new maxima: each new array, then the old one back.
  void* node = pool.allocate_node(1, 1);
  std::vector<Filled> live;
  size_t previous_size = 0;
  uint8_t* previous = nullptr;
  for (size_t size : {size_t{30}, size_t{100}, size_t{200}, size_t{1500}, size_t{9000}}) {
    auto* memory = static_cast<uint8_t*>(pool.allocate_array(size, 1, 1));
    if (previous != nullptr) {
      pool.deallocate_array(previous, previous_size, 1, 1);
    }
    previous = memory;
    previous_size = size;
  }
  pool.deallocate_node(node, 1, 1);
  // Everything handed back (a node and arrays of 30 to 1500 bytes) serves
  // requests again; nothing handed out overlaps what is still in use.
  for (size_t size : {size_t{1}, size_t{30}, size_t{100}, size_t{200}, size_t{1500}}) {
    auto* memory = static_cast<uint8_t*>(pool.allocate_array(size, 1, 1));
    live.push_back({memory, size, static_cast<uint8_t>(live.size() + 1)});
  }
  Filled last{previous, previous_size, 0xEE};
  last.fill();
  for (const Filled& f : live) {
    f.fill();
  }
  for (const Filled& f : live) {
    EXPECT_TRUE(f.intact()) << f.size << " bytes";
  }
  EXPECT_TRUE(last.intact());
  EXPECT_EQ(pool.blockCount(), 1U);
  for (const Filled& f : live) {
    pool.deallocate_array(f.memory, f.size, 1, 1);
  }
  pool.deallocate_array(previous, previous_size, 1, 1);
}

TEST(ReceiveNodePool, RefusesWhatNoBlockCouldHold) {
  ReceiveNodePool pool(kReceivePoolNodeSize, 65536);
  EXPECT_THROW(pool.allocate_array(2 * 65536 + 1, 1, 1), foonathan::memory::bad_array_size);
  EXPECT_THROW(pool.allocate_node(kReceivePoolNodeSize + 1, 1), foonathan::memory::bad_node_size);
  EXPECT_THROW(pool.allocate_node(1, 64), foonathan::memory::bad_alignment);
  // Still usable afterwards.
  void* memory = pool.allocate_array(65507, 1, 1);
  std::memset(memory, 1, 65507);
  pool.deallocate_array(memory, 65507, 1, 1);
}

TEST(ReceiveNodePool, AFirstBlockIsResidentOnlyWhereItIsUsed) {
  if (!residentMemoryIsOurs()) {
    GTEST_SKIP() << "under a sanitizer the resident memory is the sanitizer's";
  }
  constexpr size_t kPools = 8;
  const uint64_t before = residentBytes();
  std::vector<std::unique_ptr<ReceiveNodePool>> pools;
  for (size_t i = 0; i < kPools; ++i) {
    pools.push_back(
        std::make_unique<ReceiveNodePool>(kReceivePoolNodeSize, kReceivePoolFirstBlockSize));
    // What a channel's buffer does with a stream of 1.5 kB datagrams.
    auto* memory = static_cast<uint8_t*>(pools.back()->allocate_array(1500, 1, 1));
    std::memset(memory, 0x5A, 1500);
  }
  const uint64_t after = residentBytes();
  const uint64_t grown = after > before ? after - before : 0;
  // Threading a free list through each block would make 8 x 16 MiB resident.
  EXPECT_LT(grown, 8 * kMiB) << "resident memory grew by " << grown / kMiB << " MiB for " << kPools
                             << " pools of 16 MiB";
}

// Devices with the default settings (a private loop and the 16 MiB pool per
// channel), streaming: each keeps resident what its buffers and revolutions
// use, far below its pools' first blocks.
TEST(ReceivePoolMemory, ADeviceWithTheDefaultsStaysFarBelowItsPool) {
  if (!residentMemoryIsOurs()) {
    GTEST_SKIP() << "under a sanitizer the resident memory is the sanitizer's";
  }
  constexpr size_t kDevices = 8;
  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators;
  for (size_t i = 0; i < kDevices; ++i) {
    tavi_lidar_sim::SimulatorConfig config;
    config.rpm = 1800;
    simulators.push_back(tavi_test::startSimulator(config));
  }
  // One device first: what every process pays once (threads, logger) is not
  // counted against the others.
  std::vector<std::shared_ptr<tavi_lidar::Device>> devices;
  devices.push_back(tavi_lidar::DeviceFactory::create(
      tavi_test::simulatorDeviceConfig(*simulators[0], "lidar0")));
  ASSERT_NE(devices.back(), nullptr);
  const uint64_t before = residentBytes();
  for (size_t i = 1; i < kDevices; ++i) {
    devices.push_back(tavi_lidar::DeviceFactory::create(
        tavi_test::simulatorDeviceConfig(*simulators[i], "lidar" + std::to_string(i))));
    ASSERT_NE(devices.back(), nullptr);
  }
  std::vector<std::unique_ptr<std::atomic<int>>> frames;
  for (auto& device : devices) {
    frames.push_back(std::make_unique<std::atomic<int>>(0));
    auto* count = frames.back().get();
    ASSERT_EQ(device->start(std::make_shared<tavi_lidar::StreamConfig>(),
                            [count](std::shared_ptr<tavi_lidar::Frame>) { ++*count; }),
              0);
  }
  for (size_t i = 0; i < kDevices; ++i) {
    ASSERT_TRUE(tavi_test::waitUntil([&] { return frames[i]->load() >= 3; }))
        << "device " << i << " delivered " << frames[i]->load() << " frames";
  }
  const uint64_t after = residentBytes();
  const uint64_t per_device = (after > before ? after - before : 0) / (kDevices - 1);
  // A device whose pool made its first block resident costs 16 MiB and more.
  EXPECT_LT(per_device, 4 * kMiB) << "resident memory per streaming device: " << per_device / 1024
                                  << " KiB";
  for (auto& device : devices) {
    device->stop();
  }
}

}  // namespace
