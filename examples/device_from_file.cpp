// Build a device from a TOML configuration file.
//
//   example_device_from_file lidar.toml
//
// See examples/lidar.toml for the layout: a [device.<name>] table with the
// model family and heartbeat settings, its [device.<name>.network] table with
// address, transport and port, and an optional [logging] table.
#include <tavi_lidar/device.h>

#include <cstdio>

int main(int argc, char** argv) {
  using namespace tavi_lidar;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.toml\n", argv[0]);
    return 2;
  }
  try {
    std::shared_ptr<Device> device = DeviceFactory::create(std::string(argv[1]));
    const DeviceInfo info = device->getInfo();
    std::printf("%s: %s at %s:%u, serial %s, firmware %s\n", info.name.c_str(), info.type.c_str(),
                info.ip.c_str(), info.port, info.serial_number.c_str(),
                info.firmware_version.c_str());
    // With enable_heartbeat, device->isNetworkReachable() follows the
    // lidar from the first heartbeat on (heartbeat_interval_ms).
    return info.serial_number.empty() ? 1 : 0;
  } catch (const std::exception& e) {
    // Parse errors name the file, and the line and column where toml++ knows them.
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
