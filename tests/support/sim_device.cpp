/*
 * Starts simulators and derives from them the settings a device needs to connect. Ports are read
 * from the simulator object, so it has to exist before the network settings, and those before the
 * device. The fixture's SetUp runs that whole chain for each test.
 */
#include "support/sim_device.h"

namespace tavi_test {

using tavi_lidar::DeviceConfig;
using tavi_lidar::LidarChannelType;
using tavi_lidar::LidarProtocolType;
using tavi_lidar::LidarType;
using tavi_lidar::NetworkConfig;

std::shared_ptr<NetworkConfig> simulatorNetwork(const tavi_lidar_sim::LidarSimulator& simulator) {
  const auto& config = simulator.config();
  const auto protocol = config.transport == tavi_lidar_sim::Transport::kTcp
                            ? LidarProtocolType::TCP
                            : LidarProtocolType::UDP;
  auto network = std::make_shared<NetworkConfig>(LidarType::SINGLE_LINE, protocol, config.bind_ip,
                                                 simulator.port());
  // With separate ports, single-port mode is turned off and each of the four channels gets its own
  // port; otherwise the port passed to the constructor serves.
  if (config.multi_port) {
    const auto ports = simulator.ports();
    network->setSinglePortMode(false);
    network->setPort(LidarChannelType::COMMAND, ports.command);
    network->setPort(LidarChannelType::POINT_CLOUD, ports.point_cloud);
    network->setPort(LidarChannelType::IMU, ports.imu);
    network->setPort(LidarChannelType::LOG, ports.log);
  }
  return network;
}

std::shared_ptr<DeviceConfig> simulatorDeviceConfig(const tavi_lidar_sim::LidarSimulator& simulator,
                                                    const std::string& name, LidarType type) {
  auto network = simulatorNetwork(simulator);
  // The protocol is taken from the network settings, so the two cannot disagree.
  auto config = std::make_shared<DeviceConfig>(name, type, network->getProtocolType());
  config->setNetworkConfig(network);
  return config;
}

std::unique_ptr<tavi_lidar_sim::LidarSimulator> startSimulator(
    tavi_lidar_sim::SimulatorConfig config) {
  config.bind_ip = config.bind_ip.empty() ? "127.0.0.1" : config.bind_ip;
  auto simulator = std::make_unique<tavi_lidar_sim::LidarSimulator>(std::move(config));
  simulator->start();
  return simulator;
}

void SimulatedDeviceTest::SetUp() {
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  simulator_ = startSimulator(config);
  device_ = tavi_lidar::DeviceFactory::create(simulatorDeviceConfig(*simulator_));
  // Has to follow the device's creation, or the requests made there would show up among those a
  // test checks.
  simulator_->clearObservations();
}

}  // namespace tavi_test
