// The registry of a manager, against in-process simulators on 127.0.0.1.

#include <tavi_lidar/device_manager.h>

#include "device_manager/manager_test_support.h"
#include "support/log_capture.h"
#include "support/sim_device.h"

namespace tavi_lidar {
namespace {

using tavi_lidar_sim::LidarSimulator;
using tavi_test::DeviceManagerTest;
using tavi_test::LogCapture;

std::unique_ptr<LidarSimulator> manualSimulator() {
  // Manual pacing: these tests ask for no scan data and look only at whether the stream is on.
  tavi_lidar_sim::SimulatorConfig config;
  config.pacing = tavi_lidar_sim::Pacing::kManual;
  return tavi_test::startSimulator(config);
}

std::shared_ptr<Device> deviceFor(const LidarSimulator& simulator, const std::string& name) {
  return DeviceFactory::create(tavi_test::simulatorDeviceConfig(simulator, name));
}

std::vector<std::string> namesOf(const std::vector<std::shared_ptr<Device>>& devices) {
  std::vector<std::string> names;
  for (const auto& device : devices) {
    names.push_back(device->getName());
  }
  return names;
}

// Both devices share a name but belong to different simulators, so the pointer comparison tells
// which one the registry kept. The null device must be ignored: the list stays at one entry and
// the add line is logged once.
TEST_F(DeviceManagerTest, KeepsTheFirstDeviceOfAName) {
  auto first_simulator = manualSimulator();
  auto second_simulator = manualSimulator();
  auto first = deviceFor(*first_simulator, "dup");
  auto second = deviceFor(*second_simulator, "dup");
  DeviceManager manager;
  LogCapture log;
  manager.addDevice(first);
  manager.addDevice(second);
  manager.addDevice(nullptr);
  EXPECT_EQ(manager.getDevice("dup"), first);
  EXPECT_EQ(manager.getDevices().size(), 1u);
  EXPECT_EQ(log.count(spdlog::level::info, "add device dup"), 1u);
  EXPECT_EQ(manager.getDevice("other"), nullptr);
}

TEST_F(DeviceManagerTest, StartsAndStopsEveryDeviceInNameOrder) {
  auto simulator_b = manualSimulator();
  auto simulator_a = manualSimulator();
  DeviceManager manager;
  // Added as b, then a, and listed as a, b: the order comes from the names, not from the calls to
  // addDevice().
  manager.addDevice(deviceFor(*simulator_b, "b"));
  manager.addDevice(deviceFor(*simulator_a, "a"));
  EXPECT_EQ(namesOf(manager.getDevices()), (std::vector<std::string>{"a", "b"}));

  LogCapture log;
  manager.start();
  EXPECT_TRUE(simulator_a->streaming());
  EXPECT_TRUE(simulator_b->streaming());
  manager.stop();
  EXPECT_FALSE(simulator_a->streaming());
  EXPECT_FALSE(simulator_b->streaming());
  EXPECT_EQ(log.count("start all devices"), 1u);
  EXPECT_EQ(log.count("stop all devices done"), 1u);
}

TEST_F(DeviceManagerTest, AnEmptyManagerLogsOnlyTheStartAndStopLines) {
  DeviceManager manager;
  LogCapture log;
  manager.start();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"start all devices"}));
  log.clear();
  manager.stop();
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"stop all devices", "stop all devices done"}));
}

TEST_F(DeviceManagerTest, RemovingADeviceLeavesItStreaming) {
  auto simulator = manualSimulator();
  auto device = deviceFor(*simulator, "s");
  DeviceManager manager;
  manager.addDevice(device);
  manager.start();
  ASSERT_TRUE(simulator->streaming());

  LogCapture log;
  // The manager gives up its reference and nothing more. The test holds the device too, so it
  // stays alive, keeps streaming and is stopped by hand.
  manager.removeDevice("s");
  EXPECT_EQ(manager.getDevice("s"), nullptr);
  EXPECT_TRUE(simulator->streaming());
  EXPECT_EQ(device->stop(), 0);
  EXPECT_FALSE(simulator->streaming());

  // Removing a name that is already gone logs an error and does not throw. The count of one also
  // shows that the first removal logged none.
  manager.removeDevice("s");
  EXPECT_EQ(log.count(spdlog::level::err, "device s not found"), 1u);
}

TEST_F(DeviceManagerTest, AFailingDeviceIsLoggedAndTheOthersStillStart) {
  auto silent = manualSimulator();
  auto working = manualSimulator();
  DeviceManager manager;
  manager.addDevice(deviceFor(*silent, "a"));
  manager.addDevice(deviceFor(*working, "b"));
  // Goes silent only after both devices are made, so the failure belongs to start(). The failing
  // device is named a and comes first in name order, which means start() has to carry on past it
  // to reach b.
  silent->updateFaults([](auto& faults) { faults.silent = true; });

  LogCapture log;
  manager.start();
  EXPECT_EQ(log.count(spdlog::level::err, "failed to start device a"), 1u);
  EXPECT_TRUE(working->streaming());
}

TEST_F(DeviceManagerTest, DestructionStopsTheDevicesItHolds) {
  auto simulator = manualSimulator();
  auto device = deviceFor(*simulator, "kept");
  {
    // The test's own reference keeps the device alive past this block, so it is the manager's
    // destructor that switches the stream off, not the device's.
    DeviceManager manager;
    manager.addDevice(device);
    manager.start();
    ASSERT_TRUE(simulator->streaming());
  }
  EXPECT_FALSE(simulator->streaming());
}

}  // namespace
}  // namespace tavi_lidar
