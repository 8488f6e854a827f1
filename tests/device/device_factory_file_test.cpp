#include <gtest/gtest.h>
#include <tavi_lidar/device.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

TEST(DeviceFactoryFile, BuildsAWorkingDeviceFromATomlFile) {
  tavi_lidar_sim::SimulatorConfig sim_config;
  sim_config.pacing = tavi_lidar_sim::Pacing::kManual;
  auto simulator = tavi_test::startSimulator(sim_config);

  const auto path = std::filesystem::temp_directory_path() /
                    ("tavi_factory_" + std::to_string(::getpid()) + ".toml");
  {
    std::ofstream file(path);
    file << "[device.front]\n"
         << "name = \"front\"\n"
         << "type = \"single_line\"\n"
         << "[device.front.network]\n"
         << "ip = \"127.0.0.1\"\n"
         << "protocol = \"udp\"\n"
         << "port = " << simulator->port() << "\n";
  }
  auto device = DeviceFactory::create(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->getName(), "front");
  EXPECT_EQ(device->getInfo().serial_number, "TQ410SIM0001");
  EXPECT_EQ(device->getIntOption(LidarOption::SCAN_SPEED), 900);
}

TEST(DeviceFactoryFile, FileErrorsPropagate) {
  EXPECT_THROW(DeviceFactory::create(std::string("/nonexistent/tavi_lidar.toml")),
               std::runtime_error);
  // A file without a network section gives no transport to build.
  const auto path = std::filesystem::temp_directory_path() /
                    ("tavi_factory_nonet_" + std::to_string(::getpid()) + ".toml");
  { std::ofstream(path) << "[device.a]\nname = \"a\"\n"; }
  EXPECT_THROW(DeviceFactory::create(path.string()), std::invalid_argument);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tavi_lidar
