#include <tavi_lidar/network_config.h>

#include <array>

#include "config/config_parsers.h"
#include "config/json_config_reader.h"

namespace tavi_lidar {

namespace {

constexpr uint16_t kDefaultPort = 2401;
constexpr const char* kDefaultIp = "192.168.1.100";

struct ChannelKey {
  LidarChannelType channel;
  const char* key;
};

// Filled in this order when the device uses one port per channel.
constexpr std::array<ChannelKey, 4> kChannelKeys{{
    {LidarChannelType::COMMAND, "command_port"},
    {LidarChannelType::POINT_CLOUD, "point_cloud_port"},
    {LidarChannelType::IMU, "imu_port"},
    {LidarChannelType::LOG, "log_port"},
}};

}  // namespace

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

void NetworkConfig::loadFromJsonString(const std::string& json) {
  using config_detail::kPortRange;
  // A value that is not an object leaves every key absent: all defaults.
  const nlohmann::json root = config_detail::parseJsonConfig(json);
  single_port_mode_ = config_detail::readBoolean(root, "single_port_mode", true);
  ip_ = config_detail::readString(root, "ip", kDefaultIp);
  protocol_type_ = config_detail::parseProtocolSetting(
      config_detail::readString(root, "protocol", "udp"), "protocol");
  // A port outside 0 to 65535 is an error, never a port of its low 16 bits.
  if (!single_port_mode_) {
    for (const auto& entry : kChannelKeys) {
      ports_[entry.channel] = static_cast<uint16_t>(
          config_detail::readNumber(root, entry.key, kDefaultPort, kPortRange));
    }
  } else {
    port_ =
        static_cast<uint16_t>(config_detail::readNumber(root, "port", kDefaultPort, kPortRange));
  }
}

}  // namespace tavi_lidar
