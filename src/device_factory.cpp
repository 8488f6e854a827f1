#include <tavi_lidar/device.h>

#include <stdexcept>

#include "detail/device/device_impl.h"

namespace tavi_lidar {

std::shared_ptr<Device> DeviceFactory::create(std::shared_ptr<DeviceConfig> config) {
  if (!config) {
    throw std::invalid_argument("DeviceFactory: the device configuration must not be null");
  }
  if (!config->getNetworkConfig()) {
    throw std::invalid_argument("DeviceFactory: device '" + config->getDeviceName() +
                                "' has no network configuration");
  }
  return std::make_shared<Device>(std::make_unique<detail::DeviceImpl>(config));
}

std::shared_ptr<Device> DeviceFactory::create(std::string const& configPath) {
  return create(std::make_shared<DeviceConfig>(configPath));
}

}  // namespace tavi_lidar
