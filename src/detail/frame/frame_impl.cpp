/*
 * Gives a frame its byte buffer, by allocation, adoption or copying, and keeps the stored size in
 * step with it.
 */
#include "detail/frame/frame_impl.h"

#include <cstring>
#include <utility>

namespace tavi_lidar::detail {

FrameImpl::FrameImpl() = default;

// make_unique<T[]> value-initialises, so the buffer starts zero-filled.
FrameImpl::FrameImpl(size_t size)
    : size_(size), data_(size > 0 ? std::make_unique<uint8_t[]>(size) : nullptr) {}

// size_ is declared before data_, so the null test runs before the move empties the argument.
FrameImpl::FrameImpl(std::unique_ptr<uint8_t[]> data, size_t size)
    : size_(data != nullptr ? size : 0), data_(std::move(data)) {}

FrameImpl::~FrameImpl() = default;

void FrameImpl::copyMetaFrom(const FrameImpl* other) {
  if (other == nullptr) {
    return;
  }
  timestamp_ = other->timestamp_;
  times_ = other->times_;
  frame_id_ = other->frame_id_;
  type_ = other->type_;
}

void FrameImpl::setData(const uint8_t* src, size_t size) {
  std::unique_ptr<uint8_t[]> buffer;
  if (size > 0) {
    buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
    std::memcpy(buffer.get(), src, size);
  }
  // Replaced only after the copy, so src may point into the old buffer and a failed allocation
  // changes nothing.
  data_ = std::move(buffer);
  size_ = size;
}

}  // namespace tavi_lidar::detail
