#pragma once

#include <tavi_lidar/device.h>
#include <tavi_lidar/device_statistics.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/sim_device.h"
#include "support/wait_until.h"

namespace tavi_test {

// A manually paced simulator with the faults given and a streaming device on
// it, built with `configure` applied to its configuration.
struct StreamingRig {
  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator;
  std::shared_ptr<tavi_lidar::Device> device;

  explicit StreamingRig(const std::function<void(tavi_lidar::DeviceConfig&)>& configure = {}) {
    tavi_lidar_sim::SimulatorConfig config;
    config.pacing = tavi_lidar_sim::Pacing::kManual;
    simulator = startSimulator(config);
    auto device_config = simulatorDeviceConfig(*simulator);
    if (configure) {
      configure(*device_config);
    }
    device = tavi_lidar::DeviceFactory::create(device_config);
    EXPECT_EQ(device->start(), 0);
    rebase();
  }

  // Starts both sides' counts again once the device has counted everything
  // the simulator sent (a datagram is counted just after it was handled, so
  // the answer that ended an exchange may still be under way).
  void rebase() {
    settle();
    simulator->clearObservations();
    device->resetStatistics();
  }

  // Emits `count` revolutions and waits until the device has counted every
  // scan packet and junk datagram the simulator sent after the reset.
  void emit(int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(simulator->emitRevolution());
    }
    settle();
  }

  // Waits until every datagram the simulator sent since the last
  // clearObservations() has been counted by the device.
  void settle() {
    const auto sent = [this] {
      const auto c = simulator->counters();
      return c.responses + c.scan_packets + c.junk_datagrams + c.raw_sends;
    };
    EXPECT_TRUE(waitUntil([&] { return datagrams() >= sent(); }))
        << datagrams() << " of " << sent();
  }

  uint64_t datagrams() const {
    uint64_t total = 0;
    for (const auto& channel : device->getStatistics().channels) {
      total += channel.datagrams_received;
    }
    return total;
  }
};

}  // namespace tavi_test
