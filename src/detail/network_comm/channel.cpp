/*
 * Connects a libuv handle to the callbacks of a channel's user. libuv reads into one reusable
 * slot, and each delivery copies the bytes into a second buffer and hands that to the data
 * callback, with the receive time readable on the same thread meanwhile. Callbacks may replace
 * themselves while they run, so the running one is kept alive until it returns. Exceptions they
 * throw are logged here and go no further.
 */
#include "detail/network_comm/channel.h"

#include <time.h>

#include <exception>
#include <utility>

#include "detail/log.h"

namespace tavi_lidar::detail {

namespace {
// The receive time of the delivery under way on this (loop) thread.
thread_local int64_t delivery_receive_ns = 0;
}  // namespace

// Meaningful only inside a data callback, on the thread running it; outside any delivery it
// returns 0.
int64_t Channel::receiveTime() {
  return delivery_receive_ns;
}

int64_t Channel::realtimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns give
  // 2'000'000'005.
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

Channel::Channel(const std::string& ip, uint32_t port, std::size_t pool_first_block,
                 std::size_t slot_size)
    : pool_(MemoryTracker{}, ReceiveNodePool(kReceivePoolNodeSize, pool_first_block)),
      peer_address_(ip),
      peer_port_(port),
      slot_size_(slot_size),
      receive_slot_(std::make_unique_for_overwrite<char[]>(slot_size)),
      hot_(pool_) {
  TAVI_LOG_INFO("Channel created");
}

Channel::~Channel() = default;

void Channel::close(std::function<void()> on_closed) {
  hot_.open.store(false);
  connected_.store(false);
  closeHandles(std::move(on_closed));
}

void Channel::closeHandles(std::function<void()> on_closed) {
  // With no handle to close, on_closed runs before this call returns, not later from the loop.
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
  // The null test comes first because the later operands use the handle.
  if (handle_ == nullptr || !isOpen() || uv_fileno(handle_->raw(), &fd) != 0) {
    return -1;
  }
  return fd;
}

void Channel::storeCallback(const DataCallback& callback) {
  // An empty function is stored as null, so testing the pointer is enough before a call.
  auto next = callback ? std::make_shared<const DataCallback>(callback) : nullptr;
  // deliver holds only a raw pointer to the running callback. If A installs B during its own call,
  // A moves to retired_ and lives until the delivery ends, while B gets the next datagram.
  if (hot_.delivering > 0 && hot_.on_data) {
    retired_.push_back(std::move(hot_.on_data));
    hot_.retired_pending = true;
  }
  hot_.on_data = std::move(next);
}

void Channel::setOnConnectedCallback(const ConnectedCallback& callback) {
  on_connected_ = callback ? std::make_shared<const ConnectedCallback>(callback) : nullptr;
}

void Channel::setOnLostCallback(const LostCallback& callback) {
  on_lost_ = callback ? std::make_shared<const LostCallback>(callback) : nullptr;
}

void Channel::announceLost() {
  // The local copy keeps the callback alive if it replaces itself while running.
  if (const auto callback = on_lost_) {
    try {
      (*callback)();
    } catch (...) {
      TAVI_LOG_ERROR("Connection callback of a channel failed: unknown exception");
    }
  }
}

void Channel::setConnected(bool connected) {
  if (connected) {
    // Counted before the flag is set, so a reader that sees the channel connected also finds this
    // connection counted.
    connections_.fetch_add(1);
  }
  connected_.store(connected);
}

void Channel::announceConnected() {
  if (!on_connected_) {
    return;
  }
  const auto callback = on_connected_;
  try {
    (*callback)();
  } catch (const std::exception& error) {
    TAVI_LOG_ERROR("Connection callback of a channel failed: {}", error.what());
  } catch (...) {
    TAVI_LOG_ERROR("Connection callback of a channel failed: unknown exception");
  }
}

void Channel::onAllocate(uv_handle_t* handle, size_t /*suggested_size*/, uv_buf_t* buffer) {
  Channel& self = *static_cast<Channel*>(UvHandleBase::from(handle).owner());
  *buffer = uv_buf_init(self.receive_slot_.get(), static_cast<unsigned int>(self.slot_size_));
}

void Channel::deliver(const char* data, size_t size, int64_t receive_ns) {
  if (!hot_.on_data) {
    return;
  }
  // Restored on return: a delivery nested in a callback (another channel of
  // the same thread) does not leave its time behind.
  struct ReceiveTime {
    int64_t saved = delivery_receive_ns;
    explicit ReceiveTime(int64_t now) { delivery_receive_ns = now; }
    ~ReceiveTime() { delivery_receive_ns = saved; }
    ReceiveTime(const ReceiveTime&) = delete;
    ReceiveTime& operator=(const ReceiveTime&) = delete;
  } receive_time(receive_ns);
  // No reference count taken per datagram: a replacement during the call
  // retires the callback instead of destroying it.
  const DataCallback* callback = hot_.on_data.get();
  struct Delivering {
    Channel& channel;
    explicit Delivering(Channel& c) : channel(c) { ++channel.hot_.delivering; }
    ~Delivering() {
      // Only the outermost delivery frees retired callbacks: a nested one takes the count from 2
      // to 1 and leaves them, since the outer callback may be among them.
      if (--channel.hot_.delivering == 0 && channel.hot_.retired_pending) {
        channel.retired_.clear();
        channel.hot_.retired_pending = false;
      }
    }
    Delivering(const Delivering&) = delete;
    Delivering& operator=(const Delivering&) = delete;
  } delivering(*this);
  try {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // The callback's pointer refers to this buffer, so it holds only until the next delivery
    // overwrites it. Copying inside the try means a failed allocation drops the datagram with a
    // log line.
    hot_.receive_buffer.assign(bytes, bytes + size);
    (*callback)(hot_.receive_buffer.data(), hot_.receive_buffer.size());
  } catch (const std::exception& error) {
    TAVI_LOG_ERROR("Received data dropped: {}", error.what());
  } catch (...) {
    TAVI_LOG_ERROR("Received data dropped: unknown exception");
  }
}

}  // namespace tavi_lidar::detail
