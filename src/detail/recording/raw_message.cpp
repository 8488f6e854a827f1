/*
 * Splits a message record into its fixed fields and the data that fills the rest; the reads must
 * follow the stored order.
 */
#include "detail/recording/raw_message.h"

#include "detail/recording/field_reader.h"

namespace tavi_lidar::detail {

RawMessage parseMessage(std::string_view content, const std::string& path) {
  FieldReader r(content, path, "a message record");
  RawMessage message;
  message.channel_id = r.u16();
  message.sequence = r.u32();
  message.log_time = r.u64();
  message.publish_time = r.u64();
  message.data = r.rest();
  return message;
}

}  // namespace tavi_lidar::detail
