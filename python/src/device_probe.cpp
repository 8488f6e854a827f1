/*
 * Finds out whether a configured lidar answers before a device is built for it. requireAnswer
 * takes protocol, address and port from the configuration, rejects a malformed address without
 * opening a socket, and leaves the exchange to tavi_cli::probeLidar.
 */
#include "device_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <tavi_lidar/network_config.h>

#include <stdexcept>

#include "reachability_probe.h"

namespace tavi_lidar::python {

bool isIpv4Address(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

void requireAnswer(const DeviceConfig& config) {
  const auto network = config.getNetworkConfig();
  if (!network) {
    return;
  }
  const LidarProtocolType protocol = network->getProtocolType();
  if (protocol != LidarProtocolType::UDP && protocol != LidarProtocolType::TCP) {
    return;
  }
  const std::string ip = network->getIp();
  if (!isIpv4Address(ip)) {
    throw std::invalid_argument("'" + ip + "' is not an IPv4 address");
  }
  // With separate ports only the command channel can answer the handshake, so a configuration
  // without one is passed over, not refused.
  if (!network->isSinglePort() && !network->hasChannel(LidarChannelType::COMMAND)) {
    return;
  }
  const bool tcp = protocol == LidarProtocolType::TCP;
  // A single-port device has one port for everything; otherwise the command channel's own port is
  // probed.
  const uint16_t port =
      network->isSinglePort() ? network->getPort() : network->getPort(LidarChannelType::COMMAND);
  const tavi_cli::ProbeResult probe = tavi_cli::probeLidar(ip, port, tcp, kProbeTimeout);
  if (!probe.answered) {
    throw std::runtime_error("the lidar at " + ip + ":" + std::to_string(port) +
                             (tcp ? "/tcp" : "/udp") + " does not answer (" + probe.reason +
                             "); check the address, the port and the protocol (probe=False "
                             "builds the device without this check)");
  }
}

}  // namespace tavi_lidar::python
