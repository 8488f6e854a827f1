// Read and write options with the one-function-per-option helpers.
//
//   example_option_helpers [ip] [port]
//
// Each helper checks that the model supports the option first. When it does
// not, it logs one error line and returns a fixed result (Status::ERROR, -1 or
// an empty string) without contacting the lidar. Integer reads that fail
// throw std::runtime_error.
#include <tavi_lidar/device.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/option_utils.h>

#include <cstdio>

#include "example_args.h"

int main(int argc, char** argv) {
  using namespace tavi_lidar;
  const ExampleTarget target = exampleTarget(argc, argv);
  try {
    auto device = DeviceFactory::create(DeviceConfigBuilder()
                                            .setDeviceName("front")
                                            .setType("single_line")
                                            .setProtocolType("udp")
                                            .setIP(target.ip)
                                            .setPort(target.port)
                                            .build());

    std::printf("serial %s, model %s, firmware %s, MAC %s\n", getSerialNumber(device).c_str(),
                getProductModel(device).c_str(), getFirmwareVersion(device).c_str(),
                getMACAddress(device).c_str());
    std::printf("address %s, mask %s, port %d\n", getIPAddress(device).c_str(),
                getSubnetMask(device).c_str(), getPort(device));

    // Change the scan speed and read it back. Setters return Status::OK on
    // an acknowledged write.
    const int before = getScanSpeed(device);
    if (setScanSpeed(device, 1200) != Status::OK) {
      std::fprintf(stderr, "the lidar refused the scan speed\n");
      return 1;
    }
    std::printf("scan speed %d -> %d rpm (spinning at %d)\n", before, getScanSpeed(device),
                getSpinSpeed(device));
    setScanSpeed(device, before);

    // setIPAddress, setPort and setSubnetMask change where the lidar listens;
    // this example leaves the network settings alone.
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
