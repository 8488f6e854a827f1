/*
 * Gives access to one frame's bytes, identity and times through a FrameImpl that the frame owns
 * and that may be absent. The accessors that read the implementation test the pointer first and
 * fall back to a neutral value, so a default-constructed frame can be queried like a filled one.
 */
#include <tavi_lidar/frame.h>

#include "detail/frame/frame_impl.h"

namespace tavi_lidar {

Frame::Frame() = default;

Frame::Frame(std::unique_ptr<detail::FrameImpl> impl) : impl_(std::move(impl)) {}

Frame::~Frame() = default;

// The pointer is borrowed: the frame keeps ownership, and the result is null for a
// default-constructed frame.
detail::FrameImpl* Frame::implOf(const Frame& frame) {
  return frame.impl_.get();
}

void Frame::copyMetaFrom(const std::shared_ptr<Frame>& other) {
  if (impl_ && other) {
    impl_->copyMetaFrom(other->impl_.get());
  }
}

LidarFrameType Frame::type() const {
  return impl_ ? impl_->type() : LidarFrameType::UNKNOWN;
}

// Null goes together with a size() of 0, so a loop over size() bytes never touches the pointer of
// an empty frame.
const uint8_t* Frame::data() const {
  return impl_ ? impl_->data() : nullptr;
}

uint8_t* Frame::data() {
  return impl_ ? impl_->data() : nullptr;
}

size_t Frame::size() const {
  return impl_ ? impl_->size() : 0;
}

uint16_t Frame::frameId() const {
  return impl_ ? impl_->frameId() : 0;
}

uint8_t Frame::syncMode() const {
  return impl_ ? impl_->syncMode() : 0;
}

bool Frame::isNull() const {
  return false;
}

std::chrono::nanoseconds Frame::timestamp() const {
  return impl_ ? impl_->timestamp() : std::chrono::nanoseconds{0};
}

std::chrono::nanoseconds Frame::acquisitionTime() const {
  return impl_ ? impl_->times().acquisition : std::chrono::nanoseconds{0};
}

std::chrono::nanoseconds Frame::firstPacketReceiveTime() const {
  return impl_ ? impl_->times().first_receive : std::chrono::nanoseconds{0};
}

std::chrono::nanoseconds Frame::lastPacketReceiveTime() const {
  return impl_ ? impl_->times().last_receive : std::chrono::nanoseconds{0};
}

std::chrono::nanoseconds Frame::scanPeriod() const {
  return impl_ ? impl_->times().period : std::chrono::nanoseconds{0};
}

LidarTimeSource Frame::acquisitionTimeSource() const {
  return impl_ ? impl_->times().source : LidarTimeSource::HOST;
}

}  // namespace tavi_lidar
