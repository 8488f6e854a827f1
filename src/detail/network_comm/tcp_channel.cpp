#include "detail/network_comm/tcp_channel.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>

#include "detail/log.h"

namespace tavi_lidar::detail {

namespace {

// A write waiting in libuv's queue, with its own copy of the bytes.
struct TcpWriteRequest {
  uv_write_t request{};
  std::vector<uint8_t> bytes;
};

const char* reasonOf(int status) {
  return status == UV_EOF ? "closed by the peer" : uv_strerror(status);
}

}  // namespace

TCPChannel::TCPChannel(uv_loop_t* loop, const std::string& ip, uint32_t port,
                       std::size_t pool_first_block, TCPRetryDelays retry)
    : Channel(ip, port, pool_first_block, kReceiveSlotSize),
      loop_(loop),
      tcp_(static_cast<Channel*>(this)),
      retry_timer_(static_cast<Channel*>(this)),
      retry_(retry),
      retry_delay_ms_(retry.first_ms) {
  const int result = tcp_.init(uv_tcp_init, loop);
  if (result != 0) {
    throw std::runtime_error(std::string("Cannot create TCP socket: ") + uv_strerror(result));
  }
  attachHandle(&tcp_);
  connect_request_.data = this;
  if (retry_timer_.init(uv_timer_init, loop) != 0 || port > UINT16_MAX ||
      uv_ip4_addr(ip.c_str(), static_cast<int>(port), &peer_) != 0) {
    close();
    return;
  }
  startConnect();
}

TCPChannel::~TCPChannel() = default;

TCPChannel& TCPChannel::self(uv_handle_t* handle) {
  return static_cast<TCPChannel&>(*static_cast<Channel*>(UvHandleBase::from(handle).owner()));
}

void TCPChannel::startConnect() {
  state_ = State::kConnecting;
  countAttempt();
  const int result =
      uv_tcp_connect(&connect_request_, tcp_.get(), reinterpret_cast<const sockaddr*>(&peer_),
                     &TCPChannel::onConnected);
  if (result != 0) {
    drop(result);
    return;
  }
  sockaddr_in local{};
  int length = sizeof(local);
  if (uv_tcp_getsockname(tcp_.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    setLocalPort(ntohs(local.sin_port));
  }
}

void TCPChannel::connectionUp() {
  state_ = State::kConnected;
  connected_at_ms_ = uv_now(loop_);
  setConnected(true);
  if (outage_logged_) {
    if (ever_connected_) {
      TAVI_LOG_INFO("TCP connection to {}:{} re-established", peerAddress(), peerPort());
    } else {
      TAVI_LOG_INFO("TCP connection to {}:{} established", peerAddress(), peerPort());
    }
    outage_logged_ = false;
  }
  ever_connected_ = true;
  announceConnected();
}

void TCPChannel::drop(int status) {
  drop(reasonOf(status));
}

void TCPChannel::drop(const char* reason) {
  if (state_ != State::kConnecting && state_ != State::kConnected) {
    return;  // already waiting, or closed for good
  }
  if (state_ == State::kConnected) {
    setConnected(false);
    // A connection that lasted is no flapping peer: back off from the start.
    if (uv_now(loop_) - connected_at_ms_ >= retry_.ceilingMs()) {
      retry_delay_ms_ = retry_.first_ms;
    }
    TAVI_LOG_WARN("TCP connection to {}:{} lost ({}); reconnecting", peerAddress(), peerPort(),
                  reason);
    outage_logged_ = true;
    announceLost();
  } else if (!outage_logged_) {
    TAVI_LOG_WARN("TCP connection to {}:{} failed ({}); retrying", peerAddress(), peerPort(),
                  reason);
    outage_logged_ = true;
  }
  state_ = State::kWaiting;
  // The old socket is released before the next one is made; its pending
  // writes are cancelled with it.
  tcp_.close([this] { retryLater(); });
}

void TCPChannel::retryLater() {
  // Closed meanwhile, by the owner or by the loop's teardown, or held.
  if (state_ != State::kWaiting || held_ || !retry_timer_.isActive()) {
    return;
  }
  uv_timer_start(retry_timer_.get(), &TCPChannel::onRetry, retry_delay_ms_, 0);
  retry_delay_ms_ = retry_.after(retry_delay_ms_);
}

void TCPChannel::onRetry(uv_timer_t* timer) {
  TCPChannel& channel = self(reinterpret_cast<uv_handle_t*>(timer));
  if (channel.state_ != State::kWaiting || channel.held_) {
    return;
  }
  const int result = channel.tcp_.init(uv_tcp_init, channel.loop_);
  if (result != 0) {
    channel.state_ = State::kConnecting;  // counts as a failed attempt
    channel.countAttempt();
    channel.drop(result);
    return;
  }
  channel.startConnect();
}

void TCPChannel::reconnect(const char* reason) {
  if (state_ != State::kConnected || held_) {
    return;  // no connection up: an attempt is under way or due anyway
  }
  drop(reason);
}

void TCPChannel::holdReconnection() {
  held_ = true;
  if (retry_timer_.isActive()) {
    uv_timer_stop(retry_timer_.get());
  }
}

void TCPChannel::closeHandles(std::function<void()> on_closed) {
  state_ = State::kClosed;
  auto remaining = std::make_shared<int>(2);
  auto released = [remaining, on_closed = std::move(on_closed)] {
    // The last release may destroy the channel.
    if (--*remaining == 0 && on_closed) {
      on_closed();
    }
  };
  tcp_.close(released);
  retry_timer_.close(released);
}

void TCPChannel::send(const std::vector<uint8_t>& bytes) {
  if ((state_ != State::kConnecting && state_ != State::kConnected) || !tcp_.isActive() ||
      bytes.empty() || bytes.size() > UINT_MAX) {
    return;
  }
  auto* stream = tcp_.as<uv_stream_t>();
  uv_buf_t buffer = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())),
                                static_cast<unsigned int>(bytes.size()));
  // Write at once when the socket takes it; queue the rest with a copy. While
  // connecting, or behind a queued write, libuv refuses with UV_EAGAIN.
  int written = uv_try_write(stream, &buffer, 1);
  if (written == UV_EAGAIN) {
    written = 0;
  } else if (written < 0) {
    drop(written);
    return;
  }
  if (static_cast<size_t>(written) == bytes.size()) {
    return;
  }
  auto request = std::make_unique<TcpWriteRequest>();
  request->bytes.assign(bytes.begin() + written, bytes.end());
  request->request.data = request.get();
  buffer = uv_buf_init(reinterpret_cast<char*>(request->bytes.data()),
                       static_cast<unsigned int>(request->bytes.size()));
  const int result = uv_write(&request->request, stream, &buffer, 1, &TCPChannel::onWritten);
  if (result != 0) {
    drop(result);
    return;
  }
  request.release();  // freed by onWritten
}

void TCPChannel::setOnDataCallback(const DataCallback& callback) {
  storeCallback(callback);
}

void TCPChannel::onConnected(uv_connect_t* request, int status) {
  TCPChannel& channel = *static_cast<TCPChannel*>(request->data);
  if (!channel.tcp_.isActive() || channel.state_ != State::kConnecting) {
    return;  // closing: the connect was cancelled
  }
  if (status < 0) {
    channel.drop(status);
    return;
  }
  const int result =
      uv_read_start(channel.tcp_.as<uv_stream_t>(), &Channel::onAllocate, &TCPChannel::onRead);
  if (result != 0) {
    channel.drop(result);
    return;
  }
  // Reading starts on the next turn of the loop, after the callback.
  channel.connectionUp();
}

void TCPChannel::onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buffer) {
  TCPChannel& channel = self(reinterpret_cast<uv_handle_t*>(stream));
  if (nread > 0) {
    channel.deliver(buffer->base, static_cast<size_t>(nread), realtimeNow());  // time of the read
  } else if (nread < 0) {
    channel.drop(static_cast<int>(nread));  // end of stream or a read error
  }
}

void TCPChannel::onWritten(uv_write_t* request, int status) {
  std::unique_ptr<TcpWriteRequest> owned(static_cast<TcpWriteRequest*>(request->data));
  if (status < 0 && status != UV_ECANCELED) {
    self(reinterpret_cast<uv_handle_t*>(request->handle)).drop(status);
  }
}

}  // namespace tavi_lidar::detail
