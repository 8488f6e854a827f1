#pragma once

// foxglove.PointCloud messages in JSON encoding (schema encoding
// "jsonschema", message encoding "json") back into points: the same cloud
// as the protobuf form, its packed data as a base64 string.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "detail/recording/point_cloud_decoding.h"

namespace tavi_lidar::detail {

inline constexpr const char* kJsonSchemaEncoding = "jsonschema";
inline constexpr const char* kJsonMessageEncoding = "json";

// An object with "point_stride", "fields" (each "name", "offset" and
// "type": the PackedElementField number or its name, e.g. "FLOAT32") and
// "data" (base64); "frame_id" optional. Results as for
// decodePointCloudInto. Nesting deeper than a cloud needs is refused before
// the text is parsed.
CloudDecoding decodeJsonPointCloudInto(std::string_view message,
                                       const std::function<float*(size_t)>& room, size_t max_points,
                                       std::string* error = nullptr,
                                       std::string* frame_id = nullptr);

}  // namespace tavi_lidar::detail
