#pragma once

#include <tavi_lidar/lidar_capabilities.h>

namespace tavi_lidar {

// Capabilities of the single-line model family: the scan stream at 15, 20, 25
// and 30 Hz, and the options of its table.
class SingleLineCapabilities : public LidarCapabilitiesInterface {
 public:
  SingleLineCapabilities();
  ~SingleLineCapabilities() override;
};

}  // namespace tavi_lidar
