#include "detail/network_comm/tcp_channel.h"

#include <netinet/in.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace tavi_lidar::detail {

namespace {

// A write waiting in libuv's queue, with its own copy of the bytes.
struct TcpWriteRequest {
  uv_write_t request{};
  std::vector<uint8_t> bytes;
};

}  // namespace

TCPChannel::TCPChannel(uv_loop_t* loop, const std::string& ip, uint32_t port,
                       std::size_t pool_first_block)
    : Channel(ip, port, pool_first_block, kReceiveSlotSize), tcp_(static_cast<Channel*>(this)) {
  const int result = tcp_.init(uv_tcp_init, loop);
  if (result != 0) {
    throw std::runtime_error(std::string("Cannot create TCP socket: ") + uv_strerror(result));
  }
  attachHandle(&tcp_);
  connect_request_.data = this;
  sockaddr_in peer{};
  if (port > UINT16_MAX || uv_ip4_addr(ip.c_str(), static_cast<int>(port), &peer) != 0 ||
      uv_tcp_connect(&connect_request_, tcp_.get(), reinterpret_cast<const sockaddr*>(&peer),
                     &TCPChannel::onConnected) != 0) {
    close();
    return;
  }
  sockaddr_in local{};
  int length = sizeof(local);
  if (uv_tcp_getsockname(tcp_.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    setLocalPort(ntohs(local.sin_port));
  }
}

TCPChannel::~TCPChannel() = default;

TCPChannel& TCPChannel::self(uv_handle_t* handle) {
  return static_cast<TCPChannel&>(*static_cast<Channel*>(UvHandleBase::from(handle).owner()));
}

void TCPChannel::send(const std::vector<uint8_t>& bytes) {
  if (!tcp_.isActive() || bytes.empty() || bytes.size() > UINT_MAX) {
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
    close();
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
  if (uv_write(&request->request, stream, &buffer, 1, &TCPChannel::onWritten) != 0) {
    close();
    return;
  }
  request.release();  // freed by onWritten
}

void TCPChannel::setOnDataCallback(const DataCallback& callback) {
  storeCallback(callback);
}

void TCPChannel::onConnected(uv_connect_t* request, int status) {
  TCPChannel& channel = *static_cast<TCPChannel*>(request->data);
  if (!channel.tcp_.isActive()) {
    return;  // closing: the connect was cancelled
  }
  if (status < 0 || uv_read_start(channel.tcp_.as<uv_stream_t>(), &Channel::onAllocate,
                                  &TCPChannel::onRead) != 0) {
    channel.close();
  }
}

void TCPChannel::onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buffer) {
  TCPChannel& channel = self(reinterpret_cast<uv_handle_t*>(stream));
  if (nread > 0) {
    channel.deliver(buffer->base, static_cast<size_t>(nread));
  } else if (nread < 0) {
    channel.close();  // end of stream or a read error
  }
}

void TCPChannel::onWritten(uv_write_t* request, int status) {
  std::unique_ptr<TcpWriteRequest> owned(static_cast<TcpWriteRequest*>(request->data));
  if (status < 0 && status != UV_ECANCELED) {
    self(reinterpret_cast<uv_handle_t*>(request->handle)).close();
  }
}

}  // namespace tavi_lidar::detail
