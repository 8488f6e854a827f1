/*
 * Implements the frame that stands for no data: its type is UNKNOWN, its size 0, and copyMetaFrom
 * leaves it unchanged.
 */
#include <tavi_lidar/frame.h>

namespace tavi_lidar {

NullFrame::NullFrame() = default;

NullFrame::~NullFrame() = default;

void NullFrame::copyMetaFrom(const std::shared_ptr<Frame>& /*other*/) {}

LidarFrameType NullFrame::type() const {
  return LidarFrameType::UNKNOWN;
}

// Points at a member byte instead of null, although size() is 0; take the length from size().
const uint8_t* NullFrame::data() const {
  return &zero_;
}

uint8_t* NullFrame::data() {
  return &zero_;
}

size_t NullFrame::size() const {
  return 0;
}

bool NullFrame::isNull() const {
  return true;
}

std::chrono::nanoseconds NullFrame::timestamp() const {
  return std::chrono::nanoseconds{0};
}

}  // namespace tavi_lidar
