#include "detail/network_comm/uv_handle.h"

#include <tavi_lidar/check.h>

#include <utility>

namespace tavi_lidar::detail {

UvHandleBase::~UvHandleBase() {
  // Freeing a handle libuv still knows about corrupts the loop.
  TAVI_CHECK(!initialised_ || closed_);
}

void UvHandleBase::prepareInit() {
  // Reusing a handle libuv still knows about corrupts the loop.
  TAVI_CHECK(!initialised_ || closed_);
  initialised_ = false;
  closing_ = false;
  closed_ = false;
  on_closed_ = nullptr;
}

int UvHandleBase::adopt(int init_result) {
  if (init_result == 0) {
    raw_->data = this;
    initialised_ = true;
  }
  return init_result;
}

void UvHandleBase::close(std::function<void()> on_closed) {
  if (!initialised_ || closed_) {
    if (on_closed) {
      on_closed();
    }
    return;
  }
  if (on_closed) {
    if (on_closed_) {
      on_closed_ = [first = std::move(on_closed_), second = std::move(on_closed)] {
        first();
        second();
      };
    } else {
      on_closed_ = std::move(on_closed);
    }
  }
  if (!closing_) {
    closing_ = true;
    uv_close(raw_, &UvHandleBase::onClosed);
  }
}

void UvHandleBase::onClosed(uv_handle_t* raw) {
  UvHandleBase& self = from(raw);
  self.closed_ = true;
  // The continuation may destroy the owner, and with it this handle.
  auto then = std::move(self.on_closed_);
  self.on_closed_ = nullptr;
  if (then) {
    then();
  }
}

}  // namespace tavi_lidar::detail
