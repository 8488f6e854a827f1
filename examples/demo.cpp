// A first look at the library: the command framing and the option vocabulary.
#include <tavi_lidar/command_interface.h>
#include <tavi_lidar/network_config.h>
#include <tavi_lidar/option_utils.h>
#include <tavi_lidar/types.h>

#include <cstdio>

int main() {
  using namespace tavi_lidar;
  const NetworkConfig network(LidarType::SINGLE_LINE, LidarProtocolType::UDP, "127.0.0.1", 2401);
  std::printf("device %s:%u (single port: %s)\n", network.getIp().c_str(), network.getPort(),
              network.isSinglePort() ? "yes" : "no");
  for (auto option :
       {LidarOption::SCAN_SPEED, LidarOption::WORK_MODE, LidarOption::SERIAL_NUMBER}) {
    std::printf("option %u: %s\n", static_cast<unsigned>(option), asStringLiteral(option).c_str());
  }
  const auto code = LidarCommandInterface::GET_SCAN_SPEED;
  std::printf("command 0x%03X: %s\n", static_cast<unsigned>(code), asStringLiteral(code).c_str());
  std::printf("address 127.0.0.1 as option value: 0x%08X\n", ipAddrToInt("127.0.0.1"));
  return 0;
}
