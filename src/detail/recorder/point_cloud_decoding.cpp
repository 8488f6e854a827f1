/*
 * Turns the bytes of one serialised foxglove.PointCloud back into points. decodePointCloud parses
 * the message, maps its field list onto four slots of offset and type, then walks the data one
 * stride at a time and reads each slot through readValue. The checks on stride, fields and data
 * length must come before that loop, because readValue does no bounds checking of its own. Every
 * rejection goes through fail.
 */
#include "detail/recorder/point_cloud_decoding.h"

#include <cstdint>
#include <cstring>

#include "foxglove/PointCloud.pb.h"

namespace tavi_lidar::detail {

namespace {

using foxglove::PackedElementField;

// Width of a numeric type in bytes. An unknown type gives 0, which decodePointCloud uses to reject
// the field.
size_t typeSize(int type) {
  switch (type) {
    case PackedElementField::UINT8:
    case PackedElementField::INT8:
      return 1;
    case PackedElementField::UINT16:
    case PackedElementField::INT16:
      return 2;
    case PackedElementField::UINT32:
    case PackedElementField::INT32:
    case PackedElementField::FLOAT32:
      return 4;
    case PackedElementField::FLOAT64:
      return 8;
    default:
      return 0;
  }
}

// Reads one little-endian value of `type` at `at` (which has typeSize bytes).
float readValue(const uint8_t* at, int type) {
  uint64_t raw = 0;
  const size_t size = typeSize(type);
  // Building the number byte by byte works on any host byte order and alignment: 00 00 80 3F
  // becomes 0x3F800000, which FLOAT32 reads as 1.0.
  for (size_t i = 0; i < size; ++i) {
    raw |= static_cast<uint64_t>(at[i]) << (8 * i);
  }
  switch (type) {
    case PackedElementField::UINT8:
      return static_cast<float>(static_cast<uint8_t>(raw));
    case PackedElementField::INT8:
      // Narrowing to the signed type first restores the sign: a raw 0xFF becomes -1, not 255.
      return static_cast<float>(static_cast<int8_t>(raw));
    case PackedElementField::UINT16:
      return static_cast<float>(static_cast<uint16_t>(raw));
    case PackedElementField::INT16:
      return static_cast<float>(static_cast<int16_t>(raw));
    case PackedElementField::UINT32:
      return static_cast<float>(static_cast<uint32_t>(raw));
    case PackedElementField::INT32:
      return static_cast<float>(static_cast<int32_t>(raw));
    case PackedElementField::FLOAT32: {
      const auto bits = static_cast<uint32_t>(raw);
      float value = 0.0F;
      std::memcpy(&value, &bits, sizeof(value));
      return value;
    }
    case PackedElementField::FLOAT64: {
      double value = 0.0;
      std::memcpy(&value, &raw, sizeof(value));
      return static_cast<float>(value);
    }
    default:
      return 0.0F;
  }
}

// Where one coordinate sits inside a point. When a name occurs twice in the field list, the later
// entry overwrites the slot.
struct FieldSlot {
  bool present = false;
  size_t offset = 0;
  int type = 0;
};

std::optional<std::vector<PointXYZI>> fail(std::string* error, std::string reason) {
  if (error != nullptr) {
    *error = std::move(reason);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<PointXYZI>> decodePointCloud(std::string_view message,
                                                       std::string* error) {
  foxglove::PointCloud cloud;
  if (!cloud.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    return fail(error, "not a foxglove.PointCloud message");
  }
  const size_t stride = cloud.point_stride();
  // The stride divides the data size below, so zero has to be turned away first.
  if (stride == 0) {
    return fail(error, "point stride is 0");
  }
  FieldSlot x;
  FieldSlot y;
  FieldSlot z;
  FieldSlot intensity;
  for (const auto& field : cloud.fields()) {
    FieldSlot* slot = field.name() == "x"           ? &x
                      : field.name() == "y"         ? &y
                      : field.name() == "z"         ? &z
                      : field.name() == "intensity" ? &intensity
                                                    : nullptr;
    if (slot == nullptr) {
      continue;
    }
    const size_t size = typeSize(field.type());
    // Testing the offset first keeps the subtraction from wrapping. With stride 16, offset 12
    // leaves 4 bytes and a FLOAT32 fits; offset 13 leaves 3 and is rejected.
    if (size == 0 || field.offset() > stride || size > stride - field.offset()) {
      return fail(error, "field \"" + field.name() + "\" does not fit the point stride");
    }
    *slot = {true, field.offset(), field.type()};
  }
  if (!x.present || !y.present) {
    return fail(error, "no x and y fields");
  }
  const std::string& data = cloud.data();
  // Empty data passes and gives an empty vector rather than nullopt; 48 bytes at stride 16 give 3
  // points.
  if (data.size() % stride != 0) {
    return fail(error, "data is not a whole number of points");
  }
  std::vector<PointXYZI> points(data.size() / stride);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t i = 0; i < points.size(); ++i) {
    const uint8_t* point = bytes + i * stride;
    points[i].x = readValue(point + x.offset, x.type);
    points[i].y = readValue(point + y.offset, y.type);
    points[i].z = z.present ? readValue(point + z.offset, z.type) : 0.0F;
    points[i].intensity =
        intensity.present ? readValue(point + intensity.offset, intensity.type) : 0.0F;
  }
  return points;
}

}  // namespace tavi_lidar::detail
