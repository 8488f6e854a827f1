#include "detail/network_comm/channel.h"

#include <exception>
#include <utility>

#include "detail/log.h"

namespace tavi_lidar::detail {

Channel::Channel(const std::string& ip, uint32_t port)
    : pool_(MemoryTracker{}, ReceivePool(kReceivePoolNodeSize, kReceivePoolFirstBlockSize)),
      receive_buffer_(ReceiveBuffer::allocator_type(pool_)),
      peer_address_(ip),
      peer_port_(port),
      receive_slot_(std::make_unique_for_overwrite<char[]>(kReceiveSlotSize)) {
  TAVI_LOG_INFO("Channel created");
}

Channel::~Channel() = default;

void Channel::close(std::function<void()> on_closed) {
  open_.store(false);
  if (handle_ == nullptr) {
    if (on_closed) {
      on_closed();
    }
    return;
  }
  handle_->close(std::move(on_closed));
}

int Channel::socketDescriptor() const {
  uv_os_fd_t fd = -1;
  if (handle_ == nullptr || !isOpen() || uv_fileno(handle_->raw(), &fd) != 0) {
    return -1;
  }
  return fd;
}

void Channel::storeCallback(const DataCallback& callback) {
  on_data_ = callback ? std::make_shared<const DataCallback>(callback) : nullptr;
}

void Channel::onAllocate(uv_handle_t* handle, size_t /*suggested_size*/, uv_buf_t* buffer) {
  Channel& self = *static_cast<Channel*>(UvHandleBase::from(handle).owner());
  *buffer = uv_buf_init(self.receive_slot_.get(), static_cast<unsigned int>(kReceiveSlotSize));
}

void Channel::deliver(const char* data, size_t size) {
  if (!on_data_) {
    return;
  }
  const auto callback = on_data_;
  try {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    receive_buffer_.assign(bytes, bytes + size);
    (*callback)(receive_buffer_.data(), receive_buffer_.size());
  } catch (const std::exception& error) {
    TAVI_LOG_ERROR("Received data dropped: {}", error.what());
  } catch (...) {
    TAVI_LOG_ERROR("Received data dropped: unknown exception");
  }
}

}  // namespace tavi_lidar::detail
