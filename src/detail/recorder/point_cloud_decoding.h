#pragma once

// foxglove.PointCloud messages back into points, for replaying recordings.
// Uses no generated protobuf code (see the .cpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detail/recorder/point_cloud_conversion.h"

namespace tavi_lidar::detail {

// The points of one serialised cloud. Fields "x" and "y" are required and
// "z" and "intensity" optional (0 when absent), each FLOAT32 (other numeric
// types are converted); every field must lie within the point stride and the
// data must be a whole number of points. nullopt, with the reason in `error`
// when given, for a message that is not such a cloud.
std::optional<std::vector<PointXYZI>> decodePointCloud(std::string_view message,
                                                       std::string* error = nullptr);

}  // namespace tavi_lidar::detail
