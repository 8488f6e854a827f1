// foxglove.PointCloud messages in JSON into their decoder: points or a
// refusal with its reason; never a read outside the text, never more
// points than its data holds, never a stack as deep as the text's nesting.
//
// Input: the message text.

#include <cstdint>
#include <string>
#include <vector>

#include "detail/recording/json_point_cloud_decoding.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavi_fuzz::silenceLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> message(data, data + size);
  constexpr size_t kMaxPoints = size_t{1} << 20;
  std::vector<float> points;
  const auto room = [&](size_t n) {
    // Base64 holds 3 bytes in 4 characters and a point takes at least one.
    if (n == 0 || n > kMaxPoints || n > size) {
      __builtin_trap();
    }
    points.assign(n * 4, 0.0F);
    return points.data();
  };
  std::string error;
  std::string frame_id;
  const auto result = tavi_lidar::detail::decodeJsonPointCloudInto(
      std::string_view(message.data(), message.size()), room, kMaxPoints, &error, &frame_id);
  if (result != tavi_lidar::detail::CloudDecoding::kOk && error.empty()) {
    __builtin_trap();  // a refusal without its reason
  }
  return 0;
}
