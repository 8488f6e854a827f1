#include <tavi_lidar/device.h>

#include <stdexcept>

#include "detail/device/device_impl.h"
#include "detail/log.h"
#include "detail/logger/process_logger.h"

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
  auto config = std::make_shared<DeviceConfig>(configPath);
  // The file's logging settings build the process's logger when there is
  // none yet; a Logger that exists is never replaced behind the host's back.
  if (const auto logging = config->getLoggerConfig()) {
    if (!detail::buildProcessLoggerIfNone(logging)) {
      TAVI_LOG_WARN(
          "The [logging] section of {} is ignored: a Logger exists already. To apply it, build "
          "the process's first Logger from LoggerConfig(\"{}\")",
          configPath, configPath);
    }
  }
  return create(config);
}

}  // namespace tavi_lidar
