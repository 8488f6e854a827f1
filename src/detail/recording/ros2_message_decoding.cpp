/*
 * Turns the CDR bytes of a LaserScan or PointCloud2 into four floats per point (x, y, z,
 * intensity), written to memory the caller supplies through `room`. ros2CloudKind tells from a
 * channel's schema and encodings which decoder applies. Each decoder first reads the message in
 * wire order through a CdrReader, then checks counts and layout, and only then calls `room`, once,
 * with the exact number of points. A refused message therefore writes no points, and one without
 * points returns kOk without calling `room`. No state is kept between calls.
 */
#include "detail/recording/ros2_message_decoding.h"

#include <cmath>
#include <cstring>
#include <iterator>

#include "detail/recording/cdr_reader.h"
#include "detail/recording/packed_number.h"

namespace tavi_lidar::detail {

namespace {

// The smallest a serialised PointField can be: an empty name (length and
// NUL), offset, datatype and count, without padding.
constexpr size_t kMinPointFieldSize = 4 + 1 + 4 + 1 + 4;

// Hands `result` back so that a caller can record the reason and return in one statement; a null
// `error` drops the reason.
CloudDecoding fail(std::string* error, CloudDecoding result, std::string reason) {
  if (error != nullptr) {
    *error = std::move(reason);
  }
  return result;
}

bool failed(std::string* error, const std::string& reason) {
  if (error != nullptr) {
    *error = reason;
  }
  return false;
}

// std_msgs/msg/Header.
bool readHeader(CdrReader& r, int32_t& sec, uint32_t& nanosec, std::string_view& frame_id) {
  return r.i32(sec, "header.stamp.sec") && r.u32(nanosec, "header.stamp.nanosec") &&
         r.string(frame_id, "header.frame_id");
}

// `out` is resized before its elements are read, so after a failure it can hold a partly filled
// sequence; callers must not use it then.
bool readFloats(CdrReader& r, std::vector<float>& out, const char* what) {
  uint32_t count = 0;
  if (!r.sequenceLength(count, 4, 4, what)) {
    return false;
  }
  out.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.f32(out[i], what)) {
      return false;
    }
  }
  return true;
}

// The numeric type of a sensor_msgs/msg/PointField datatype, by its value
// (INT8 = 1 to FLOAT64 = 8).
PackedNumber numberOf(uint8_t type) {
  constexpr PackedNumber kTypes[] = {
      PackedNumber::NONE,   PackedNumber::INT8,    PackedNumber::UINT8,
      PackedNumber::INT16,  PackedNumber::UINT16,  PackedNumber::INT32,
      PackedNumber::UINT32, PackedNumber::FLOAT32, PackedNumber::FLOAT64};
  // Datatype 0 and anything above 8 become NONE, so a byte from the message never indexes past the
  // table. Datatype 7, for example, gives FLOAT32.
  return type < std::size(kTypes) ? kTypes[type] : PackedNumber::NONE;
}

size_t typeSize(uint8_t type) {
  return packedNumberSize(numberOf(type));
}

float readValue(const uint8_t* at, uint8_t type, bool big_endian) {
  return readPackedNumber(at, numberOf(type), big_endian);
}

// Where one wanted field lies within a point. `present` turns true only once the datatype and the
// fit within point_step have been checked, so the copy loop can read a present slot without
// further tests.
struct FieldSlot {
  bool present = false;
  size_t offset = 0;
  uint8_t type = 0;
};

}  // namespace

// Both encodings must match exactly before the schema name counts: a LaserScan schema in another
// message encoding is kNone.
Ros2CloudKind ros2CloudKind(std::string_view schema_name, std::string_view schema_encoding,
                            std::string_view message_encoding) {
  if (schema_encoding != kRos2SchemaEncoding || message_encoding != kCdrMessageEncoding) {
    return Ros2CloudKind::kNone;
  }
  if (schema_name == kLaserScanSchemaName) {
    return Ros2CloudKind::kLaserScan;
  }
  if (schema_name == kPointCloud2SchemaName) {
    return Ros2CloudKind::kPointCloud2;
  }
  return Ros2CloudKind::kNone;
}

bool decodeLaserScan(std::string_view message, LaserScanMessage& scan, std::string* error) {
  CdrReader r(message);
  std::string_view frame_id;
  // CDR carries no field names, so these reads must keep the message's field order. The chain
  // stops at the first failure, leaving the later members of `scan` as they were.
  if (!readHeader(r, scan.stamp_sec, scan.stamp_nanosec, frame_id) ||
      !r.f32(scan.angle_min, "angle_min") || !r.f32(scan.angle_max, "angle_max") ||
      !r.f32(scan.angle_increment, "angle_increment") ||
      !r.f32(scan.time_increment, "time_increment") || !r.f32(scan.scan_time, "scan_time") ||
      !r.f32(scan.range_min, "range_min") || !r.f32(scan.range_max, "range_max") ||
      !readFloats(r, scan.ranges, "ranges") || !readFloats(r, scan.intensities, "intensities")) {
    return failed(error, "not a sensor_msgs/msg/LaserScan in CDR: " + r.error());
  }
  scan.frame_id.assign(frame_id);
  // decodeLaserScanInto indexes intensities with the index of a range and relies on this check.
  // With 360 ranges, 0 or 360 intensities pass and 359 are refused.
  if (!scan.intensities.empty() && scan.intensities.size() != scan.ranges.size()) {
    return failed(error, "a sensor_msgs/msg/LaserScan of " + std::to_string(scan.ranges.size()) +
                             " ranges and " + std::to_string(scan.intensities.size()) +
                             " intensities");
  }
  return true;
}

CloudDecoding decodeLaserScanInto(std::string_view message,
                                  const std::function<float*(size_t)>& room, size_t max_points,
                                  std::string* error, std::string* frame_id) {
  LaserScanMessage scan;
  if (!decodeLaserScan(message, scan, error)) {
    return CloudDecoding::kMalformed;
  }
  if (frame_id != nullptr) {
    *frame_id = scan.frame_id;
  }
  // Counting and writing share this test, so the points written match the count given to `room`.
  // The finite check also drops infinite ranges when range_max is itself infinite.
  const auto is_return = [&](float range) {
    return std::isfinite(range) && range >= scan.range_min && range <= scan.range_max;
  };
  size_t count = 0;
  for (const float range : scan.ranges) {
    count += is_return(range) ? size_t{1} : size_t{0};
  }
  // The limit applies to returns, not ranges: 1000 ranges with 400 returns pass a limit of 500.
  if (count > max_points) {
    return fail(
        error, CloudDecoding::kUnsupported,
        std::to_string(count) + " points, more than the limit of " + std::to_string(max_points));
  }
  if (count == 0) {
    return CloudDecoding::kOk;
  }
  float* out = room(count);
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    const float range = scan.ranges[i];
    if (!is_return(range)) {
      continue;
    }
    // `i` counts skipped ranges too, so each return keeps its own direction. With angle_min -1.5
    // and angle_increment 0.5, range 3 lies at angle 0, giving x = range and y = 0. Multiplying in
    // double avoids the rounding error a running float sum would build up.
    const double angle = static_cast<double>(scan.angle_min) +
                         static_cast<double>(i) * static_cast<double>(scan.angle_increment);
    out[0] = static_cast<float>(range * std::cos(angle));
    out[1] = static_cast<float>(range * std::sin(angle));
    out[2] = 0.0F;
    out[3] = scan.intensities.empty() ? 0.0F : scan.intensities[i];
    out += 4;
  }
  return CloudDecoding::kOk;
}

CloudDecoding decodePointCloud2Into(std::string_view message,
                                    const std::function<float*(size_t)>& room, size_t max_points,
                                    std::string* error, std::string* frame_id) {
  CdrReader r(message);
  int32_t sec = 0;
  uint32_t nanosec = 0;
  std::string_view frame;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t field_count = 0;
  const auto malformed = [&]() {
    return fail(error, CloudDecoding::kMalformed,
                "not a sensor_msgs/msg/PointCloud2 in CDR: " + r.error());
  };
  if (!readHeader(r, sec, nanosec, frame) || !r.u32(height, "height") || !r.u32(width, "width") ||
      !r.sequenceLength(field_count, kMinPointFieldSize, 4, "fields")) {
    return malformed();
  }
  FieldSlot x;
  FieldSlot y;
  FieldSlot z;
  FieldSlot intensity;
  struct Named {
    std::string_view name;
    uint32_t offset = 0;
    uint8_t type = 0;
  };
  // The fields come before point_step in the message, so they are held here until their offsets
  // can be checked against it. The names are views, not copies.
  std::vector<Named> fields(field_count);
  for (Named& field : fields) {
    uint32_t count = 0;
    if (!r.string(field.name, "fields.name") || !r.u32(field.offset, "fields.offset") ||
        !r.u8(field.type, "fields.datatype") || !r.u32(count, "fields.count")) {
      return malformed();
    }
  }
  bool is_bigendian = false;
  uint32_t point_step = 0;
  uint32_t row_step = 0;
  uint32_t data_size = 0;
  const uint8_t* data = nullptr;
  bool is_dense = false;
  if (!r.boolean(is_bigendian, "is_bigendian") || !r.u32(point_step, "point_step") ||
      !r.u32(row_step, "row_step") || !r.sequenceLength(data_size, 1, 1, "data") ||
      !r.bytes(data, data_size, "data") || !r.boolean(is_dense, "is_dense")) {
    return malformed();
  }
  // Set before the layout checks, so the caller gets the frame even for an empty cloud or one
  // refused below.
  if (frame_id != nullptr) {
    frame_id->assign(frame);
  }
  // Widened to 64 bits because a 32-bit product can wrap: 65536 x 65536 would become 0 and pass
  // for an empty cloud.
  const uint64_t count = uint64_t{height} * width;
  if (count == 0) {
    return CloudDecoding::kOk;  // no points, whatever the layout
  }
  if (point_step == 0) {
    return fail(error, CloudDecoding::kMalformed, "point_step is 0");
  }
  // Fields with other names are skipped unchecked, so an odd datatype there does not refuse the
  // cloud. If a name occurs twice, the later field wins.
  for (const Named& field : fields) {
    FieldSlot* slot = field.name == "x"           ? &x
                      : field.name == "y"         ? &y
                      : field.name == "z"         ? &z
                      : field.name == "intensity" ? &intensity
                                                  : nullptr;
    if (slot == nullptr) {
      continue;
    }
    const size_t size = typeSize(field.type);
    if (size == 0) {
      return fail(error, CloudDecoding::kMalformed,
                  "field \"" + std::string(field.name) + "\" has unknown datatype " +
                      std::to_string(field.type));
    }
    // Testing the offset first keeps the subtraction from wrapping. With point_step 16, a 4-byte
    // field fits at offset 12 but not at 13, where 3 bytes remain.
    if (field.offset > point_step || size > point_step - field.offset) {
      return fail(error, CloudDecoding::kMalformed,
                  "field \"" + std::string(field.name) + "\" does not fit point_step " +
                      std::to_string(point_step));
    }
    *slot = {true, field.offset, field.type};
  }
  if (!x.present || !y.present) {
    return fail(error, CloudDecoding::kUnsupported, "no x and y fields");
  }
  if (uint64_t{width} * point_step > row_step) {
    return fail(error, CloudDecoding::kMalformed,
                std::to_string(width) + " points of " + std::to_string(point_step) +
                    " bytes do not fit row_step " + std::to_string(row_step));
  }
  // height is at least 1 here, as an empty cloud has already returned. The last row needs only its
  // points, not its padding: 3 rows with row_step 100 and 90 bytes of points need 290 bytes, not
  // 300.
  if ((height > 1 && row_step > data_size / (height - 1)) ||
      uint64_t{row_step} * (height - 1) + uint64_t{width} * point_step > data_size) {
    return fail(error, CloudDecoding::kMalformed,
                std::to_string(height) + " rows of " + std::to_string(row_step) +
                    " bytes do not fit the " + std::to_string(data_size) + " bytes of data");
  }
  if (count > max_points) {
    return fail(
        error, CloudDecoding::kUnsupported,
        std::to_string(count) + " points, more than the limit of " + std::to_string(max_points));
  }
  float* out = room(static_cast<size_t>(count));
  for (uint32_t row = 0; row < height; ++row) {
    // Each row starts afresh from row_step, which skips any padding after the previous row's
    // points.
    const uint8_t* point = data + size_t{row} * row_step;
    for (uint32_t column = 0; column < width; ++column, point += point_step, out += 4) {
      out[0] = readValue(point + x.offset, x.type, is_bigendian);
      out[1] = readValue(point + y.offset, y.type, is_bigendian);
      out[2] = z.present ? readValue(point + z.offset, z.type, is_bigendian) : 0.0F;
      out[3] = intensity.present ? readValue(point + intensity.offset, intensity.type, is_bigendian)
                                 : 0.0F;
    }
  }
  return CloudDecoding::kOk;
}

}  // namespace tavi_lidar::detail
