/*
 * Turns the JSON text of a point cloud into points, in stages that each refuse bad input before
 * the next one relies on it. The nesting is measured on the raw text, the text is parsed, and
 * stride, fields and data are checked for presence, kind and range. The base64 data then becomes
 * bytes, which go with the field list to the decoder for packed points. A refusal in this code
 * passes through one helper, which fills in the error text and gives the result to return.
 */
#include "detail/recording/json_point_cloud_decoding.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace tavi_lidar::detail {

namespace {

// A cloud nests three deep (the cloud, its fields, a field; the pose two);
// anything much deeper is not one, and is refused before it is parsed.
constexpr int kMaxDepth = 16;

// Counts open brackets without parsing, ignoring those inside strings. Unbalanced text can pass;
// the parser rejects it afterwards.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that in "a\"[" the inner quote does not end the
        // string and the bracket is not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // With a limit of 16 the 17th open bracket fails.
      if (++depth > limit) {
        return false;
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// Standard base64 (padding optional); false on any other character.
bool decodeBase64(const std::string& text, std::vector<uint8_t>& out) {
  std::array<int, 256> value{};
  value.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise give a
    // negative index.
    value[static_cast<unsigned char>(alphabet[i])] = i;
  }
  size_t end = text.size();
  // Takes off two '=' at most. A third stays in the range and fails the lookup below, since '='
  // has no value.
  while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) {
    --end;
  }
  out.clear();
  out.reserve(end / 4 * 3 + 3);
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < end; ++i) {
    const int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return false;
    }
    // Old bits may pile up above the held ones; the cast to a byte drops them. "TWE=" gives 19,
    // 22, 4: after two characters 12 bits are held and 1238 >> 4 is 77 ('M'), after the third 10
    // are held and the next byte is 97 ('a').
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(bits >> held));
    }
  }
  return held < 6;  // a lone trailing character is not base64
}

// Gives 1 to 8 for a known type and 0 for anything else, such as a negative number or a strange
// name. A 0 is not refused here but handed on with its field.
int typeNumber(const nlohmann::json& type) {
  if (type.is_number_unsigned()) {
    const auto n = type.get<uint64_t>();
    return n <= 8 ? static_cast<int>(n) : 0;
  }
  if (type.is_string()) {
    static const char* names[] = {"UNKNOWN", "UINT8", "INT8",    "UINT16", "INT16",
                                  "UINT32",  "INT32", "FLOAT32", "FLOAT64"};
    const auto& name = type.get_ref<const std::string&>();
    for (int i = 1; i <= 8; ++i) {
      if (name == names[i]) {
        return i;
      }
    }
  }
  return 0;
}

CloudDecoding malformed(std::string* error, const std::string& why) {
  if (error != nullptr) {
    *error = "not a foxglove.PointCloud in JSON: " + why;
  }
  return CloudDecoding::kMalformed;
}

}  // namespace

CloudDecoding decodeJsonPointCloudInto(std::string_view message,
                                       const std::function<float*(size_t)>& room, size_t max_points,
                                       std::string* error, std::string* frame_id) {
  if (!nestingWithin(message, kMaxDepth)) {
    return malformed(error, "nested deeper than " + std::to_string(kMaxDepth));
  }
  // With exceptions off, a syntax error comes back as a discarded value, tested next.
  const nlohmann::json cloud = nlohmann::json::parse(message, nullptr, false);
  if (cloud.is_discarded() || !cloud.is_object()) {
    return malformed(error, "not a JSON object");
  }
  const auto stride = cloud.find("point_stride");
  const auto fields = cloud.find("fields");
  const auto data = cloud.find("data");
  if (stride == cloud.end() || !stride->is_number_unsigned() ||
      stride->get<uint64_t>() > UINT32_MAX) {
    return malformed(error, "no point_stride of 0 .. 4294967295");
  }
  if (fields == cloud.end() || !fields->is_array()) {
    return malformed(error, "no fields array");
  }
  if (data == cloud.end() || !data->is_string()) {
    return malformed(error, "no data string");
  }
  std::vector<PackedField> packed;
  for (const auto& field : *fields) {
    const auto name = field.is_object() ? field.find("name") : field.end();
    const auto offset = field.is_object() ? field.find("offset") : field.end();
    const auto type = field.is_object() ? field.find("type") : field.end();
    // The object test comes first and each end() test precedes its dereference; reordering them
    // would read through an end iterator.
    if (!field.is_object() || name == field.end() || !name->is_string() || offset == field.end() ||
        !offset->is_number_unsigned() || offset->get<uint64_t>() > UINT32_MAX ||
        type == field.end()) {
      return malformed(error, "a field without a name, an offset and a type");
    }
    packed.push_back({name->get<std::string>(), static_cast<uint32_t>(offset->get<uint64_t>()),
                      typeNumber(*type)});
  }
  std::vector<uint8_t> bytes;
  if (!decodeBase64(data->get_ref<const std::string&>(), bytes)) {
    return malformed(error, "data is not base64");
  }
  // Set before the points are decoded, so it is filled even if that last step fails. A missing or
  // non-string value gives an empty name.
  if (frame_id != nullptr) {
    const auto frame = cloud.find("frame_id");
    *frame_id = frame != cloud.end() && frame->is_string() ? frame->get<std::string>() : "";
  }
  return decodePackedPointsInto(static_cast<uint32_t>(stride->get<uint64_t>()), packed,
                                bytes.data(), bytes.size(), room, max_points, error);
}

}  // namespace tavi_lidar::detail
