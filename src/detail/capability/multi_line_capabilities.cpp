#include "detail/capability/multi_line_capabilities.h"

#include "detail/capability/option_grants.h"

namespace tavi_lidar {
MultiLineCapabilities::MultiLineCapabilities() {
  options_ = detail::optionGrants(detail::ModelColumn::kMultiLine);
  streams_ = {{LidarStreamType::IMU, true},
              {LidarStreamType::POINT_CLOUD, true},
              {LidarStreamType::RESERVED, true},
              {LidarStreamType::SCAN, false}};
  // No frequency lists: a frequency query on a supported stream throws.
}

MultiLineCapabilities::~MultiLineCapabilities() = default;

}  // namespace tavi_lidar
