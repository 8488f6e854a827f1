#include <tavi_lidar/device_config.h>

#include <stdexcept>

namespace tavi_lidar {

DeviceConfig::DeviceConfig(std::string name, std::shared_ptr<NetworkConfig> network,
                           std::shared_ptr<LoggerConfig> logger)
    : device_name_(std::move(name)),
      network_config_(std::move(network)),
      logger_config_(std::move(logger)) {}

DeviceConfig::DeviceConfig(std::string name, LidarType type, LidarProtocolType protocol)
    : device_name_(std::move(name)) {
  params_.type = type;
  params_.protocol = protocol;
}

LidarProtocolType DeviceConfig::getProtocolType() const {
  if (!network_config_) {
    throw std::invalid_argument("DeviceConfig '" + device_name_ + "' has no network configuration");
  }
  return network_config_->getProtocolType();
}

}  // namespace tavi_lidar
