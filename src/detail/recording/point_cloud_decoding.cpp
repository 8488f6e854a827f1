/*
 * Decodes point clouds into rows of four floats: x, y, z and intensity. parseCloud walks the
 * protobuf bytes with WireReader and leaves the field layout and a view of the point data;
 * decodePackedPointsInto checks that layout before it asks the caller for room and writes.
 * decodePointCloud supplies a vector as that room, while pointCloudFrameId makes a separate pass
 * over the message. The data view points into the message, which must outlive the decoding.
 */
#include "detail/recording/point_cloud_decoding.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "detail/recording/packed_number.h"

namespace tavi_lidar::detail {

namespace {

// foxglove.PackedElementField.NumericType.
namespace PackedElementField {
enum : int {
  UINT8 = 1,
  INT8 = 2,
  UINT16 = 3,
  INT16 = 4,
  UINT32 = 5,
  INT32 = 6,
  FLOAT32 = 7,
  FLOAT64 = 8
};
}  // namespace PackedElementField

// Protobuf wire reading within [data, data + size). Decoded by hand, not by
// the generated classes, so that a program holding a copy of this unit
// beside the shared library registers no second copy of the schema.
class WireReader {
 public:
  WireReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool atEnd() const { return pos_ >= size_; }

  // Each byte gives seven bits, lowest group first, and its high bit says that another byte
  // follows: AC 02 is 44 + (2 << 7) = 300. Fails when the data ends early or ten bytes pass
  // without a last one. The position has moved by then, so a caller has to stop parsing.
  bool varint(uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= size_) {
        return false;
      }
      const uint8_t byte = data_[pos_++];
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        return true;
      }
    }
    return false;
  }
  bool fixed32(uint32_t& value) {
    // No read moves pos_ past size_, so this subtraction cannot wrap.
    if (size_ - pos_ < 4) {
      return false;
    }
    value = 0;
    for (size_t i = 0; i < 4; ++i) {
      value |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
    }
    pos_ += 4;
    return true;
  }
  bool bytes(const uint8_t*& at, size_t& length) {
    uint64_t n = 0;
    // The length is compared with what is left, because pos_ + n could overflow for a huge n.
    if (!varint(n) || n > size_ - pos_) {
      return false;
    }
    at = data_ + pos_;
    length = static_cast<size_t>(n);
    pos_ += length;
    return true;
  }
  // Steps over a value nobody asked for, by its wire type. Types 3 and 4 (groups) and the
  // undefined ones fail, which makes the callers refuse the whole message.
  bool skip(uint32_t wire_type) {
    uint64_t ignored = 0;
    const uint8_t* at = nullptr;
    size_t length = 0;
    switch (wire_type) {
      case 0:
        return varint(ignored);
      case 1:
        if (size_ - pos_ < 8) {
          return false;
        }
        pos_ += 8;
        return true;
      case 2:
        return bytes(at, length);
      case 5:
        if (size_ - pos_ < 4) {
          return false;
        }
        pos_ += 4;
        return true;
      default:
        return false;
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// What parseCloud collects. `data` points into the parsed message and stays null when the message
// has no data field.
struct WireCloud {
  uint32_t point_stride = 0;
  std::vector<PackedField> fields;
  const uint8_t* data = nullptr;
  size_t data_size = 0;
};

bool parseField(const uint8_t* at, size_t size, PackedField& field) {
  WireReader r(at, size);
  while (!r.atEnd()) {
    uint64_t key = 0;
    if (!r.varint(key)) {
      return false;
    }
    // The key holds the field number above three bits of wire type: 0x0A is field 1 with wire type
    // 2. A known number with another wire type falls through to skip().
    const auto number = key >> 3;
    const auto wire = static_cast<uint32_t>(key & 7);
    if (number == 1 && wire == 2) {
      const uint8_t* text = nullptr;
      size_t length = 0;
      if (!r.bytes(text, length)) {
        return false;
      }
      field.name.assign(reinterpret_cast<const char*>(text), length);
    } else if (number == 2 && wire == 5) {
      if (!r.fixed32(field.offset)) {
        return false;
      }
    } else if (number == 3 && wire == 0) {
      uint64_t type = 0;
      if (!r.varint(type)) {
        return false;
      }
      // Keeping 31 bits rules out a negative type. Values outside the known range become NONE in
      // numberOf.
      field.type = static_cast<int>(type & 0x7FFFFFFF);
    } else if (!r.skip(wire)) {
      return false;
    }
  }
  return true;
}

// Fields may come in any order. A repeated stride or data replaces the earlier one, while each
// layout field is appended, and an absent stride stays 0 for decodePackedPointsInto to judge.
bool parseCloud(const uint8_t* at, size_t size, WireCloud& cloud) {
  WireReader r(at, size);
  while (!r.atEnd()) {
    uint64_t key = 0;
    if (!r.varint(key)) {
      return false;
    }
    const auto number = key >> 3;
    const auto wire = static_cast<uint32_t>(key & 7);
    if (number == 4 && wire == 5) {
      if (!r.fixed32(cloud.point_stride)) {
        return false;
      }
    } else if (number == 5 && wire == 2) {
      const uint8_t* bytes = nullptr;
      size_t length = 0;
      PackedField field;
      if (!r.bytes(bytes, length) || !parseField(bytes, length, field)) {
        return false;
      }
      cloud.fields.push_back(std::move(field));
    } else if (number == 6 && wire == 2) {
      if (!r.bytes(cloud.data, cloud.data_size)) {
        return false;
      }
    } else if (!r.skip(wire)) {
      return false;
    }
  }
  return true;
}

// The numeric type of a foxglove.PackedElementField, by its value.
PackedNumber numberOf(int type) {
  // Indexed by the message's type value. The table is needed because PackedNumber puts the signed
  // type of each width first, so a plain cast would turn 1 (UINT8) into INT8.
  constexpr PackedNumber kTypes[] = {
      PackedNumber::NONE,   PackedNumber::UINT8,   PackedNumber::INT8,
      PackedNumber::UINT16, PackedNumber::INT16,   PackedNumber::UINT32,
      PackedNumber::INT32,  PackedNumber::FLOAT32, PackedNumber::FLOAT64};
  return type > 0 && static_cast<size_t>(type) < std::size(kTypes) ? kTypes[type]
                                                                   : PackedNumber::NONE;
}

// An unknown type gives 0, which the layout check takes as a refusal.
size_t typeSize(int type) {
  return packedNumberSize(numberOf(type));
}

// Reads one little-endian value of `type` at `at` (which has typeSize bytes).
float readValue(const uint8_t* at, int type) {
  return readPackedNumber(at, numberOf(type), false);
}

// Where one output component lies within a point; `present` tells an absent field from one at
// offset 0.
struct FieldSlot {
  bool present = false;
  size_t offset = 0;
  int type = 0;
};

CloudDecoding fail(std::string* error, CloudDecoding result, std::string reason) {
  if (error != nullptr) {
    *error = std::move(reason);
  }
  return result;
}

}  // namespace

CloudDecoding decodePackedPointsInto(uint32_t point_stride, const std::vector<PackedField>& fields,
                                     const uint8_t* data, size_t data_size,
                                     const std::function<float*(size_t)>& room, size_t max_points,
                                     std::string* error) {
  if (data_size == 0) {
    return CloudDecoding::kOk;  // no points, whatever the layout
  }
  const size_t stride = point_stride;
  if (stride == 0) {
    return fail(error, CloudDecoding::kMalformed, "point stride is 0");
  }
  FieldSlot x;
  FieldSlot y;
  FieldSlot z;
  FieldSlot intensity;
  // When a name occurs twice, the later field wins. Fields with other names are passed over before
  // the checks, so their types and offsets cannot cause a refusal.
  for (const auto& field : fields) {
    FieldSlot* slot = field.name == "x"           ? &x
                      : field.name == "y"         ? &y
                      : field.name == "z"         ? &z
                      : field.name == "intensity" ? &intensity
                                                  : nullptr;
    if (slot == nullptr) {
      continue;
    }
    const size_t size = typeSize(field.type);
    // Testing the offset first keeps the subtraction from wrapping. With stride 16, a FLOAT32 at
    // offset 12 just fits (4 bytes left), and one at 13 does not (3 left).
    if (size == 0 || field.offset > stride || size > stride - field.offset) {
      return fail(error, CloudDecoding::kMalformed,
                  "field \"" + field.name + "\" does not fit the point stride");
    }
    *slot = {true, field.offset, field.type};
  }
  if (!x.present || !y.present) {
    return fail(error, CloudDecoding::kUnsupported, "no x and y fields");
  }
  if (data_size % stride != 0) {
    return fail(error, CloudDecoding::kMalformed, "data is not a whole number of points");
  }
  const size_t count = data_size / stride;
  // Checked before room() is called, so a cloud over the limit makes the caller allocate nothing.
  if (count > max_points) {
    return fail(
        error, CloudDecoding::kUnsupported,
        std::to_string(count) + " points, more than the limit of " + std::to_string(max_points));
  }
  float* out = room(count);
  const uint8_t* bytes = data;
  // The recorder's own layout is the output's: one copy.
  const auto at = [](const FieldSlot& f, size_t offset) {
    return f.present && f.type == PackedElementField::FLOAT32 && f.offset == offset;
  };
  // On a little-endian host this layout matches the output byte for byte. One difference, such as
  // a stride of 20 or no intensity, sends the cloud through the loop below.
  if (std::endian::native == std::endian::little && stride == 16 && at(x, 0) && at(y, 4) &&
      at(z, 8) && at(intensity, 12)) {
    std::memcpy(out, bytes, count * 16);
    return CloudDecoding::kOk;
  }
  for (size_t i = 0; i < count; ++i, out += 4) {
    const uint8_t* point = bytes + i * stride;
    out[0] = readValue(point + x.offset, x.type);
    out[1] = readValue(point + y.offset, y.type);
    out[2] = z.present ? readValue(point + z.offset, z.type) : 0.0F;
    out[3] = intensity.present ? readValue(point + intensity.offset, intensity.type) : 0.0F;
  }
  return CloudDecoding::kOk;
}

CloudDecoding decodePointCloudInto(std::string_view message,
                                   const std::function<float*(size_t)>& room, size_t max_points,
                                   std::string* error) {
  WireCloud cloud;
  if (!parseCloud(reinterpret_cast<const uint8_t*>(message.data()), message.size(), cloud)) {
    return fail(error, CloudDecoding::kMalformed, "not a foxglove.PointCloud message");
  }
  return decodePackedPointsInto(cloud.point_stride, cloud.fields, cloud.data, cloud.data_size, room,
                                max_points, error);
}

std::optional<std::vector<PointXYZI>> decodePointCloud(std::string_view message,
                                                       std::string* error) {
  std::vector<PointXYZI> points;
  // The limit keeps count * sizeof(PointXYZI) within size_t. Handing out the vector as floats
  // relies on PointXYZI being exactly four floats in the output's order.
  const CloudDecoding result = decodePointCloudInto(
      message,
      [&](size_t count) {
        points.resize(count);
        return reinterpret_cast<float*>(points.data());
      },
      static_cast<size_t>(-1) / sizeof(PointXYZI), error);
  if (result != CloudDecoding::kOk) {
    return std::nullopt;
  }
  return points;
}

// Reads to the end of the message instead of stopping at the first match: a later frame id
// replaces an earlier one, and damage further on still gives an empty result. The point data is
// skipped without being copied.
std::string pointCloudFrameId(std::string_view message) {
  WireReader r(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  std::string frame_id;
  while (!r.atEnd()) {
    uint64_t key = 0;
    if (!r.varint(key)) {
      return {};
    }
    const auto number = key >> 3;
    const auto wire = static_cast<uint32_t>(key & 7);
    if (number == 2 && wire == 2) {
      const uint8_t* text = nullptr;
      size_t length = 0;
      if (!r.bytes(text, length)) {
        return {};
      }
      frame_id.assign(reinterpret_cast<const char*>(text), length);
    } else if (!r.skip(wire)) {
      return {};
    }
  }
  return frame_id;
}

}  // namespace tavi_lidar::detail
