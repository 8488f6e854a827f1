// Uses the installed library as a host would, without any lidar: builds a
// device configuration, reads network settings from JSON, frames a checksum
// and catches the library's exceptions across the library boundary; checks
// that the installed version header and the installed library agree.
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/device_config_builder.h>
#include <tavi_lidar/network_config.h>
#include <tavi_lidar/types.h>
#include <tavi_lidar/version.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

int main() {
  using namespace tavi_lidar;
  const auto config = DeviceConfigBuilder()
                          .setDeviceName("consumer-lidar")
                          .setType("single_line")
                          .setProtocolType("udp")
                          .setIP("127.0.0.1")
                          .setPort(2401)
                          .build();
  if (config->getDeviceName() != "consumer-lidar" ||
      config->getNetworkConfig()->getPort() != 2401) {
    std::fprintf(stderr, "consumer: the configuration did not round-trip\n");
    return 1;
  }

  NetworkConfig network;
  network.loadFromJsonString(R"({"ip": "127.0.0.7", "protocol": "tcp", "port": 2500})");
  if (network.getIp() != "127.0.0.7" || network.getProtocolType() != LidarProtocolType::TCP) {
    std::fprintf(stderr, "consumer: the JSON settings were not read\n");
    return 1;
  }

  bool refused = false;
  try {
    network.loadFromJsonString(R"({"port": 70000})");
  } catch (const std::runtime_error&) {
    refused = true;
  }
  if (!refused) {
    std::fprintf(stderr, "consumer: an out-of-range port was accepted\n");
    return 1;
  }

  // The installed header and the installed library are the same release.
  if (std::string(libraryVersion().text) != TAVI_LIDAR_VERSION_STRING ||
      libraryVersion().major != kHeaderVersion.major) {
    std::fprintf(stderr, "consumer: header version %s, library version %s\n",
                 TAVI_LIDAR_VERSION_STRING, libraryVersion().text);
    return 1;
  }

  const uint8_t bytes[] = {0x01};
  std::printf("consumer: %s, crc 0x%02X, %s\n", config->getDeviceName().c_str(), calcCrc8(bytes, 1),
              asStringLiteral(LidarType::SINGLE_LINE).c_str());
  return 0;
}
