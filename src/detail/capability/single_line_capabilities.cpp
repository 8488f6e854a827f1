/*
 * Fills the options, streams and frequencies of the single-line family at construction; SCAN is
 * the one stream marked true, and the one with a frequency list.
 */
#include "detail/capability/single_line_capabilities.h"

#include "detail/capability/option_grants.h"

namespace tavi_lidar {
SingleLineCapabilities::SingleLineCapabilities() {
  options_ = detail::optionGrants(detail::ModelColumn::kSingleLine);
  streams_ = {{LidarStreamType::IMU, false},
              {LidarStreamType::POINT_CLOUD, false},
              {LidarStreamType::RESERVED, false},
              {LidarStreamType::SCAN, true}};
  stream_frequencies_ = {{LidarStreamType::SCAN, {15.0, 20.0, 25.0, 30.0}}};
}

SingleLineCapabilities::~SingleLineCapabilities() = default;

}  // namespace tavi_lidar
