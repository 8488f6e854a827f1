#pragma once

// One message record as read: its fields, and a view of its data.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavi_lidar::detail {

struct RawMessage {
  uint16_t channel_id = 0;
  uint32_t sequence = 0;
  uint64_t log_time = 0;
  uint64_t publish_time = 0;
  std::string_view data;  // valid until the next call
};

// A message record's content (channel id, sequence, times, data). Throws
// RecordingError (DAMAGED) for one shorter than its fields.
RawMessage parseMessage(std::string_view content, const std::string& path);

}  // namespace tavi_lidar::detail
