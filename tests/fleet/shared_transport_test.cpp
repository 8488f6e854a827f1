// Fleets on a shared transport: devices built by a DeviceManager whose file
// gives them transport_threads, receive_pool_bytes and receive_batch_us, per
// device or once at the top for all. Each device must keep
// its own stream (every revolution, in order) while sharing loop threads, and
// one device's teardown must not disturb the others.

#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_manager.h>
#include <tavi_lidar/frame.h>
#include <tavi_lidar/stream_config.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_device.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using tavi_lidar::Device;
using tavi_lidar::DeviceManager;
using tavi_lidar::Frame;

// Frames of one device as its start callback saw them.
class FrameLog {
 public:
  void record(const std::shared_ptr<Frame>& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(frame->frameId());
    sizes_.insert(frame->size());
    threads_.insert(std::this_thread::get_id());
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.size();
  }
  std::vector<uint16_t> ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  std::set<size_t> sizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint16_t> ids_;
  std::set<size_t> sizes_;
  std::set<std::thread::id> threads_;
};

// N manually paced simulators in work mode 3 and a manager file for them.
// The transport settings go into each device's network table, or with
// `at_top` once at the top of the file.
class FleetTest : public ::testing::Test {
 protected:
  void startFleet(size_t lidars, uint32_t threads, bool tcp = false, uint32_t batch_us = 0,
                  bool at_top = false) {
    for (size_t i = 0; i < lidars; ++i) {
      tavi_lidar_sim::SimulatorConfig config;
      config.transport = tcp ? tavi_lidar_sim::Transport::kTcp : tavi_lidar_sim::Transport::kUdp;
      config.pacing = tavi_lidar_sim::Pacing::kManual;
      config.work_mode = 3;
      config.first_frame_id = static_cast<uint16_t>(1000 * (i + 1));
      simulators_.push_back(tavi_test::startSimulator(config));
      logs_.push_back(std::make_unique<FrameLog>());
    }
    path_ = ::testing::TempDir() + "fleet_" + std::to_string(::getpid()) + ".toml";
    std::ofstream file(path_);
    std::string transport =
        "transport_threads = " + std::to_string(threads) + "\nreceive_pool_bytes = 65536\n";
    if (batch_us > 0) {
      transport += "receive_batch_us = " + std::to_string(batch_us) + "\n";
    }
    if (at_top) {
      file << transport;
    }
    file << "[logging]\nlog_to_console = false\nlog_to_file = false\n";
    for (size_t i = 0; i < lidars; ++i) {
      const std::string name = "lidar" + std::to_string(i);
      file << "[device." << name << "]\nname = \"" << name << "\"\nmodel = \"single_line\"\n"
           << "[device." << name
           << ".network]\nip = \"127.0.0.1\"\nport = " << simulators_[i]->port()
           << "\nprotocol = \"" << (tcp ? "tcp" : "udp") << "\"\n"
           << (at_top ? "" : transport) << own_network_lines_[i];
    }
    file.close();
    manager_ = std::make_unique<DeviceManager>(path_);
    devices_ = manager_->getDevices();  // "lidar0" < "lidar1" < ...: simulator order
    ASSERT_EQ(devices_.size(), lidars);
    auto streams = std::make_shared<tavi_lidar::StreamConfig>();
    streams->enablePointCloudStream(30.0);
    for (size_t i = 0; i < lidars; ++i) {
      FrameLog* log = logs_[i].get();
      ASSERT_EQ(devices_[i]->start(streams, [log](std::shared_ptr<Frame> f) { log->record(f); }),
                0);
    }
  }

  void TearDown() override {
    devices_.clear();
    manager_.reset();
    std::remove(path_.c_str());
  }

  // One revolution from each simulator in `which`, then waits (bounded) until
  // each of their devices has it.
  void emitRound(const std::vector<size_t>& which, size_t round) {
    for (size_t i : which) {
      ASSERT_TRUE(simulators_[i]->emitRevolution());
    }
    for (size_t i : which) {
      ASSERT_TRUE(tavi_test::waitUntil([&] { return logs_[i]->count() >= round + 1; }, 10s))
          << "device " << i << " round " << round;
    }
  }

  static std::vector<uint16_t> range(uint16_t first, size_t count) {
    std::vector<uint16_t> ids;
    for (size_t k = 0; k < count; ++k) {
      ids.push_back(static_cast<uint16_t>(first + k));
    }
    return ids;
  }

  // Four devices on two shared threads: each gets every revolution of its
  // own simulator, in order, complete, always on the same thread.
  void expectEveryRevolutionOnSharedThreads(bool tcp, uint32_t batch_us = 0, bool at_top = false) {
    constexpr size_t kLidars = 4;
    constexpr size_t kRounds = 12;
    startFleet(kLidars, 2, tcp, batch_us, at_top);
    const std::vector<size_t> all{0, 1, 2, 3};
    for (size_t round = 0; round < kRounds; ++round) {
      emitRound(all, round);
    }
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < kLidars; ++i) {
      SCOPED_TRACE("device " + std::to_string(i));
      EXPECT_EQ(logs_[i]->ids(), range(static_cast<uint16_t>(1000 * (i + 1)), kRounds));
      EXPECT_EQ(logs_[i]->sizes().size(), 1u) << "every frame complete";
      EXPECT_EQ(logs_[i]->threads().size(), 1u) << "one device, one thread";
      const auto used = logs_[i]->threads();
      threads.insert(used.begin(), used.end());
    }
    EXPECT_EQ(threads.size(), 2u) << "four devices spread over the two shared threads";
  }

  std::map<size_t, std::string> own_network_lines_;  // by device index
  std::vector<std::unique_ptr<tavi_lidar_sim::LidarSimulator>> simulators_;
  std::vector<std::unique_ptr<FrameLog>> logs_;
  std::string path_;
  std::unique_ptr<DeviceManager> manager_;
  std::vector<std::shared_ptr<Device>> devices_;
};

TEST_F(FleetTest, EveryDeviceGetsEveryRevolutionInOrderOnSharedThreadsUdp) {
  expectEveryRevolutionOnSharedThreads(false);
}

TEST_F(FleetTest, EveryDeviceGetsEveryRevolutionInOrderOnSharedThreadsTcp) {
  expectEveryRevolutionOnSharedThreads(true);
}

// Receive batching changes when sockets are read, never what arrives.
TEST_F(FleetTest, WithReceiveBatchingEveryRevolutionStillArrivesInOrderUdp) {
  expectEveryRevolutionOnSharedThreads(false, 2000);
}

TEST_F(FleetTest, FleetSettingsAtTheTopOfTheFileApplyToEveryDeviceUdp) {
  expectEveryRevolutionOnSharedThreads(false, 2000, true);
}

TEST_F(FleetTest, FleetSettingsAtTheTopOfTheFileApplyToEveryDeviceTcp) {
  expectEveryRevolutionOnSharedThreads(true, 2000, true);
}

// Devices share threads only with devices of the same settings: the one that
// names its own thread count runs apart from the two that take the file's.
TEST_F(FleetTest, ADevicesOwnTransportSettingWinsOverTheFleetSetting) {
  own_network_lines_[2] = "transport_threads = 2\n";
  startFleet(3, 1, false, 0, true);
  for (size_t round = 0; round < 3; ++round) {
    emitRound({0, 1, 2}, round);
  }
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(logs_[i]->ids(), range(static_cast<uint16_t>(1000 * (i + 1)), 3));
    EXPECT_EQ(logs_[i]->threads().size(), 1u);
  }
  EXPECT_EQ(logs_[0]->threads(), logs_[1]->threads()) << "both on the fleet's one thread";
  EXPECT_NE(logs_[2]->threads(), logs_[0]->threads());
}

TEST_F(FleetTest, TearingDownOneDeviceLeavesTheOthersStreaming) {
  constexpr size_t kRounds = 20;
  startFleet(3, 1);
  const std::vector<size_t> all{0, 1, 2};
  emitRound(all, 0);
  // Device 0 goes away while the others stream through the same loop thread.
  std::thread teardown([&] {
    manager_->removeDevice("lidar0");
    devices_[0].reset();
  });
  for (size_t round = 1; round < kRounds; ++round) {
    emitRound({1, 2}, round);
  }
  teardown.join();
  for (size_t i : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE("device " + std::to_string(i));
    EXPECT_EQ(logs_[i]->ids(), range(static_cast<uint16_t>(1000 * (i + 1)), kRounds));
    EXPECT_EQ(logs_[i]->threads(), logs_[1]->threads()) << "all on the one shared thread";
  }
  EXPECT_EQ(logs_[0]->ids(), range(1000, 1));
}

}  // namespace
