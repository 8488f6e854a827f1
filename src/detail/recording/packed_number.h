#pragma once

// One numeric value of a packed point field, whatever numbering its message
// uses for the types (foxglove.PackedElementField, sensor_msgs PointField).

#include <cstddef>
#include <cstdint>

namespace tavi_lidar::detail {

enum class PackedNumber { NONE, INT8, UINT8, INT16, UINT16, INT32, UINT32, FLOAT32, FLOAT64 };

// Bytes of one value; 0 for NONE.
size_t packedNumberSize(PackedNumber type);

// The value at `at` (which holds packedNumberSize(type) bytes, in the given
// byte order) as a float; 0 for NONE.
float readPackedNumber(const uint8_t* at, PackedNumber type, bool big_endian);

}  // namespace tavi_lidar::detail
