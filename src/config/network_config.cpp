#include <tavi_lidar/network_config.h>

namespace tavi_lidar {

NetworkConfig::NetworkConfig(LidarType type, LidarProtocolType protocol, const std::string& ip,
                             uint16_t port)
    : lidar_type_(type), protocol_type_(protocol), ip_(ip), single_port_mode_(true), port_(port) {}

uint16_t NetworkConfig::getPort(LidarChannelType channel) const {
  return ports_.at(channel);
}

bool NetworkConfig::hasChannel(LidarChannelType channel) const {
  return ports_.count(channel) != 0;
}

bool NetworkConfig::isSinglePort() const {
  return ports_.size() == 1 ? true : single_port_mode_;
}

}  // namespace tavi_lidar
