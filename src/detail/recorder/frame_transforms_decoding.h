#pragma once

// foxglove.FrameTransforms messages (protobuf) back into transforms, for
// reading recordings. Decoded by hand, as point clouds are.

#include <tavi_lidar/recording_reader.h>

#include <string_view>
#include <vector>

namespace tavi_lidar::detail {

// Appends the transforms of one serialised foxglove.FrameTransforms message
// to `out`, each stamped `log_time_ns`. A transform without a rotation, or
// with a rotation of length 0, gets the identity. False (with `out` as it
// was) for bytes that are not such a message.
bool decodeFrameTransforms(std::string_view message, uint64_t log_time_ns,
                           std::vector<RecordedTransform>& out);

}  // namespace tavi_lidar::detail
