#pragma once

// foxglove.PointCloud messages back into points, for replaying recordings.
// Uses no generated protobuf code (see the .cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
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
// A cloud without data has no points, whatever its layout says.
std::optional<std::vector<PointXYZI>> decodePointCloud(std::string_view message,
                                                       std::string* error = nullptr);

enum class CloudDecoding { kOk, kMalformed, kUnsupported };

// The same decoding into storage the caller provides: `room(n)` returns
// space for n points of four floats (x, y, z, intensity), asked once with
// the message's own point count (not asked for an empty cloud). A cloud of
// more than `max_points` points is kUnsupported; other refusals are
// kMalformed, except a layout without x and y (valid, but not one this
// decoder reads): kUnsupported. The reason goes to `error` when given.
CloudDecoding decodePointCloudInto(std::string_view message,
                                   const std::function<float*(size_t)>& room, size_t max_points,
                                   std::string* error = nullptr);

// One field of a packed point layout (foxglove.PackedElementField): its
// name, byte offset in a point and numeric type (1 UINT8 .. 8 FLOAT64).
struct PackedField {
  std::string name;
  uint32_t offset = 0;
  int type = 0;
};

// The points of packed data as a foxglove.PointCloud lays them out (little-
// endian values, `point_stride` bytes a point), with the rules and results
// of decodePointCloudInto.
CloudDecoding decodePackedPointsInto(uint32_t point_stride, const std::vector<PackedField>& fields,
                                     const uint8_t* data, size_t data_size,
                                     const std::function<float*(size_t)>& room, size_t max_points,
                                     std::string* error = nullptr);

// The frame_id of a serialised cloud (the last one, as protobuf merges);
// empty when it has none or the message is not a cloud.
std::string pointCloudFrameId(std::string_view message);

}  // namespace tavi_lidar::detail
