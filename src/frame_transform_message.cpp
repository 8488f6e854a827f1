/*
 * Serialises a list of frame transforms, all stamped with one time, into a protobuf
 * FrameTransforms message written field by field with the wire helpers. Each transform is built
 * from the inside out: time, translation and rotation first, then the transform that holds them,
 * then the outer message. The matching schema bytes come from a descriptor embedded in the
 * library.
 */
#include <tavi_lidar/frame_transform_message.h>

#include <string_view>

#include "detail/recorder/protobuf_wire.h"

namespace tavi_lidar {

namespace detail {
// Embedded at build time from protoc's output (see src/CMakeLists.txt).
std::string_view frameTransformsDescriptorSetBytes();
}  // namespace detail

namespace {

namespace field {
// Field numbers count only within their own message, so equal values here do not clash: 1 is the
// list in the outer message, the timestamp in a transform, the seconds in a timestamp and x in a
// vector or quaternion.
constexpr uint32_t kTransforms = 1;  // FrameTransforms.transforms
constexpr uint32_t kTimestamp = 1;
constexpr uint32_t kParentFrameId = 2;
constexpr uint32_t kChildFrameId = 3;
constexpr uint32_t kTranslation = 4;
constexpr uint32_t kRotation = 5;
constexpr uint32_t kSeconds = 1;  // google.protobuf.Timestamp
constexpr uint32_t kNanos = 2;
constexpr uint32_t kX = 1;  // Vector3 and Quaternion
constexpr uint32_t kY = 2;
constexpr uint32_t kZ = 3;
constexpr uint32_t kW = 4;
}  // namespace field

namespace wire = detail::wire;

// proto3 leaves zeros out, as libprotobuf serialises them.
void putNonZeroDouble(std::string& out, uint32_t number, double value) {
  if (value != 0.0) {
    wire::putDouble(out, number, value);
  }
}

std::string timestampOf(int64_t time_ns) {
  // For example 1500000000 ns splits into 1 second and 500000000 nanoseconds.
  const int64_t seconds = time_ns / 1000000000;
  const auto nanos = static_cast<int32_t>(time_ns % 1000000000);
  std::string out;
  if (seconds != 0) {
    wire::putVarintField(out, field::kSeconds, static_cast<uint64_t>(seconds));
  }
  if (nanos != 0) {
    wire::putVarintField(out, field::kNanos, static_cast<uint64_t>(static_cast<int64_t>(nanos)));
  }
  return out;
}

}  // namespace

std::string serializeFrameTransforms(const std::vector<FrameTransform>& transforms,
                                     int64_t time_ns) {
  const std::string timestamp = timestampOf(time_ns);
  std::string out;
  for (const FrameTransform& transform : transforms) {
    // A nested message is preceded by its length on the wire, so each one is completed in a string
    // of its own before it is appended to its parent.
    std::string one;
    wire::putBytes(one, field::kTimestamp, timestamp);
    if (!transform.parent_frame.empty()) {
      wire::putString(one, field::kParentFrameId, transform.parent_frame);
    }
    if (!transform.child_frame.empty()) {
      wire::putString(one, field::kChildFrameId, transform.child_frame);
    }
    std::string translation;
    putNonZeroDouble(translation, field::kX, transform.pose.x);
    putNonZeroDouble(translation, field::kY, transform.pose.y);
    putNonZeroDouble(translation, field::kZ, transform.pose.z);
    wire::putBytes(one, field::kTranslation, translation);
    // The pose holds roll, pitch and yaw, while the message wants a quaternion. An unrotated mount
    // gives x, y and z of 0 and w of 1, so only w is written.
    const Rotation q = mountRotation(transform.pose);
    std::string rotation;
    putNonZeroDouble(rotation, field::kX, q.x);
    putNonZeroDouble(rotation, field::kY, q.y);
    putNonZeroDouble(rotation, field::kZ, q.z);
    putNonZeroDouble(rotation, field::kW, q.w);
    wire::putBytes(one, field::kRotation, rotation);
    wire::putBytes(out, field::kTransforms, one);
  }
  return out;
}

const std::string& frameTransformsSchemaData() {
  // Copied on the first call only; the reference stays valid until the program's statics are
  // destroyed.
  static const std::string data(detail::frameTransformsDescriptorSetBytes());
  return data;
}

}  // namespace tavi_lidar
