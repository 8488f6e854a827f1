#pragma once

#include <tavi_lidar/lidar_capabilities.h>

namespace tavi_lidar {

// Capabilities of the multi-line model family: IMU, point-cloud and the
// reserved stream (without frequency lists), and the options of its table.
class MultiLineCapabilities : public LidarCapabilitiesInterface {
 public:
  MultiLineCapabilities();
  ~MultiLineCapabilities() override;
};

}  // namespace tavi_lidar
