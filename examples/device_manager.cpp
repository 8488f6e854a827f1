// Keep several lidars in a device manager and watch the network for lidars
// that come and go.
//
//   example_device_manager [config.toml]
//
// With a file, the manager builds one device per [device.<name>] entry (see
// the DeviceManager header for the layout) and starts them together. The
// device-change callbacks report lidars announcing themselves by multicast
// DNS: this sends queries to 224.0.0.251 on every IPv4 interface of the
// machine, once a second. Run it on a network whose lidars you may query.
#include <tavi_lidar/device_manager.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

int main(int argc, char** argv) {
  using namespace tavi_lidar;
  try {
    // The first manager of the process sets up the process-wide logger.
    auto manager =
        argc > 1 ? std::make_unique<DeviceManager>(argv[1]) : std::make_unique<DeviceManager>();
    for (const auto& device : manager->getDevices()) {
      std::printf("registered %s at %s:%u\n", device->getName().c_str(),
                  device->getInfo().ip.c_str(), device->getInfo().port);
    }

    // Arrivals run on the discovery thread, departures on the checker
    // thread: keep them short and never destroy the manager from them.
    manager->setOnDeviceChangedCallback(
        [](const std::string& ip, const unsigned short& port) {
          std::printf("arrived  %s:%u\n", ip.c_str(), port);
        },
        [](const std::string& ip, const unsigned short& port) {
          std::printf("departed %s:%u\n", ip.c_str(), port);
        });

    manager->start();  // every registered device, in name order
    std::this_thread::sleep_for(std::chrono::seconds(10));
    manager->stop();
    // Destroying the manager stops discovery and joins its threads.
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
