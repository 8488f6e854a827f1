/*
 * Walks the protobuf wire format to turn one serialised message into RecordedTransform entries at
 * the end of the caller's vector. Three levels nest, each running its own Wire over a slice of the
 * same bytes: decodeFrameTransforms takes the repeated field 1, readTransform the fields of one
 * entry, readDoubles the components of a vector or quaternion. Fields not recognised by number and
 * wire type are skipped. A false from a lower level is passed straight up, and the top level then
 * undoes its appends.
 */
#include "detail/recorder/frame_transforms_decoding.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tavi_lidar::detail {

namespace {

// Protobuf wire reading within one message's bytes.
class Wire {
 public:
  explicit Wire(std::string_view bytes) : bytes_(bytes) {}
  bool atEnd() const { return pos_ >= bytes_.size(); }

  // Seven bits per byte, lowest group first, until a byte without the top bit: AC 02 gives 0x2C +
  // (2 << 7) = 300. Fails when the bytes run out or a tenth byte still asks for more.
  bool varint(uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= bytes_.size()) {
        return false;
      }
      const auto byte = static_cast<uint8_t>(bytes_[pos_++]);
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        return true;
      }
    }
    return false;
  }
  bool fixed64(uint64_t& value) {
    // pos_ never passes the end, so this subtraction cannot wrap.
    if (bytes_.size() - pos_ < 8) {
      return false;
    }
    value = 0;
    for (size_t i = 0; i < 8; ++i) {
      value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    }
    pos_ += 8;
    return true;
  }
  bool bytes(std::string_view& out) {
    uint64_t n = 0;
    // The length is compared with what is left, not added to pos_, so a huge n cannot overflow the
    // check.
    if (!varint(n) || n > bytes_.size() - pos_) {
      return false;
    }
    out = bytes_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool skip(uint32_t wire_type) {
    uint64_t ignored = 0;
    std::string_view view;
    switch (wire_type) {
      case 0:
        return varint(ignored);
      case 1:
        return fixed64(ignored);
      case 2:
        return bytes(view);
      case 5:
        if (bytes_.size() - pos_ < 4) {
          return false;
        }
        pos_ += 4;
        return true;
      default:
        return false;
    }
  }
  // The next field's number and wire type; false at a malformed key.
  bool key(uint64_t& number, uint32_t& wire_type) {
    uint64_t k = 0;
    if (!varint(k)) {
      return false;
    }
    // A key of 0x12 (18) is field 2 with wire type 2.
    number = k >> 3;
    wire_type = static_cast<uint32_t>(k & 7);
    return true;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Doubles of fields 1..count (wire type 1) of a message such as
// foxglove.Vector3 or foxglove.Quaternion; absent ones stay as they are.
bool readDoubles(std::string_view message, double* values, uint64_t count) {
  Wire r(message);
  while (!r.atEnd()) {
    uint64_t number = 0;
    uint32_t wire = 0;
    if (!r.key(number, wire)) {
      return false;
    }
    // A known number with another wire type falls through to skip() instead of being misread; a
    // repeated field overwrites the earlier value.
    if (number >= 1 && number <= count && wire == 1) {
      uint64_t bits = 0;
      if (!r.fixed64(bits)) {
        return false;
      }
      values[number - 1] = std::bit_cast<double>(bits);
    } else if (!r.skip(wire)) {
      return false;
    }
  }
  return true;
}

bool readTransform(std::string_view message, RecordedTransform& t) {
  Wire r(message);
  bool has_rotation = false;
  double q[4] = {0.0, 0.0, 0.0, 0.0};
  while (!r.atEnd()) {
    uint64_t number = 0;
    uint32_t wire = 0;
    if (!r.key(number, wire)) {
      return false;
    }
    std::string_view field;
    if (number >= 2 && number <= 5 && wire == 2) {
      if (!r.bytes(field)) {
        return false;
      }
      if (number == 2) {
        t.parent_frame.assign(field);
      } else if (number == 3) {
        t.child_frame.assign(field);
      } else if (number == 4) {
        // Seeded with the current values, so components missing from the message keep them.
        double v[3] = {t.x, t.y, t.z};
        if (!readDoubles(field, v, 3)) {
          return false;
        }
        t.x = v[0];
        t.y = v[1];
        t.z = v[2];
      } else if (!readDoubles(field, q, 4)) {
        return false;
      } else {
        has_rotation = true;
      }
    } else if (!r.skip(wire)) {
      return false;
    }
  }
  const double norm2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  // Comparisons with NaN are false and infinity exceeds the bound, so a rotation with such
  // components leaves t.rotation untouched, as a zero one does. The accepted quaternion is stored
  // without being normalised.
  if (has_rotation && norm2 > 0.0 && norm2 < 1e300) {
    t.rotation = {q[0], q[1], q[2], q[3]};
  }
  return true;
}

}  // namespace

bool decodeFrameTransforms(std::string_view message, uint64_t log_time_ns,
                           std::vector<RecordedTransform>& out) {
  // Entries the caller already had lie below this mark; each failure path shrinks back to it.
  const size_t before = out.size();
  Wire r(message);
  while (!r.atEnd()) {
    uint64_t number = 0;
    uint32_t wire = 0;
    std::string_view field;
    if (!r.key(number, wire)) {
      out.resize(before);
      return false;
    }
    if (number == 1 && wire == 2) {
      RecordedTransform t;
      t.log_time_ns = log_time_ns;
      if (!r.bytes(field) || !readTransform(field, t)) {
        out.resize(before);
        return false;
      }
      out.push_back(std::move(t));
    } else if (!r.skip(wire)) {
      out.resize(before);
      return false;
    }
  }
  return true;
}

}  // namespace tavi_lidar::detail
