#pragma once

#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <memory>
#include <string>

namespace tavi_test {

// Network settings for a simulator listening on loopback.
std::shared_ptr<tavi_lidar::NetworkConfig> simulatorNetwork(
    const tavi_lidar_sim::LidarSimulator& simulator);

// A device configuration named `name` for the simulator, single-line model.
std::shared_ptr<tavi_lidar::DeviceConfig> simulatorDeviceConfig(
    const tavi_lidar_sim::LidarSimulator& simulator, const std::string& name = "sim-lidar",
    tavi_lidar::LidarType type = tavi_lidar::LidarType::SINGLE_LINE);

// A started simulator (on 127.0.0.1 unless the configuration names another
// loopback address).
std::unique_ptr<tavi_lidar_sim::LidarSimulator> startSimulator(
    tavi_lidar_sim::SimulatorConfig config = {});

// A manually paced simulator and a device connected to it; the requests of the
// device's construction are cleared.
class SimulatedDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::unique_ptr<tavi_lidar_sim::LidarSimulator> simulator_;
  std::shared_ptr<tavi_lidar::Device> device_;
};

}  // namespace tavi_test
