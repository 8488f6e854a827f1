#include "detail/network_comm/udp_channel.h"

#include <atomic>
#include <climits>
#include <memory>
#include <stdexcept>

#include "detail/network_comm/host_limits.h"

namespace tavi_lidar::detail {

namespace {

std::atomic<bool> batched_receive{true};

// A datagram waiting in libuv's send queue, with its own copy of the bytes.
struct UdpSendRequest {
  uv_udp_send_t request{};
  std::vector<uint8_t> bytes;
};

}  // namespace

UDPChannel::UDPChannel(uv_loop_t* loop, const std::string& ip, uint32_t port,
                       std::size_t pool_first_block)
    : Channel(ip, port, pool_first_block, kReceiveBatchDatagrams * kReceiveSlotSize),
      udp_(static_cast<Channel*>(this)) {
  const int result = udp_.init(
      uv_udp_init_ex, loop,
      static_cast<unsigned int>(AF_UNSPEC | (batched_receive.load() ? UV_UDP_RECVMMSG : 0)));
  if (result != 0) {
    throw std::runtime_error(std::string("Cannot create UDP socket: ") + uv_strerror(result));
  }
  attachHandle(&udp_);
  peer_valid_ = port <= UINT16_MAX && uv_ip4_addr(ip.c_str(), static_cast<int>(port), &peer_) == 0;

  sockaddr_in any{};
  uv_ip4_addr("0.0.0.0", 0, &any);
  uv_udp_bind(udp_.get(), reinterpret_cast<const sockaddr*>(&any), 0);
  // Room for bursts: one revolution is about 15 KB, so with the kernel's
  // default buffer a frame callback that stalls the loop for a few
  // revolutions would make the kernel drop scan data. The kernel caps the
  // request at net.core.rmem_max; a refusal leaves its default in place.
  int receive_buffer = kSocketReceiveBufferBytes;
  uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(udp_.get()), &receive_buffer);
  sockaddr_in local{};
  int length = sizeof(local);
  if (uv_udp_getsockname(udp_.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    setLocalPort(ntohs(local.sin_port));
  }
  uv_udp_recv_start(udp_.get(), &Channel::onAllocate, &UDPChannel::onReceive);
}

UDPChannel::~UDPChannel() = default;

void UDPChannel::setBatchedReceive(bool batched) {
  batched_receive.store(batched);
}

UDPChannel& UDPChannel::self(uv_udp_t* handle) {
  return static_cast<UDPChannel&>(
      *static_cast<Channel*>(UvHandleBase::from(reinterpret_cast<uv_handle_t*>(handle)).owner()));
}

void UDPChannel::send(const std::vector<uint8_t>& bytes) {
  if (!udp_.isActive() || !peer_valid_ || bytes.size() > UINT_MAX) {
    return;
  }
  const auto* peer = reinterpret_cast<const sockaddr*>(&peer_);
  uv_buf_t buffer = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(bytes.data())),
                                static_cast<unsigned int>(bytes.size()));
  // Usually the datagram leaves at once; only a full socket buffer (or a
  // queue already waiting) needs a request with a copy of the bytes.
  if (uv_udp_try_send(udp_.get(), &buffer, 1, peer) != UV_EAGAIN) {
    return;
  }
  auto request = std::make_unique<UdpSendRequest>();
  request->bytes = bytes;
  request->request.data = request.get();
  buffer = uv_buf_init(reinterpret_cast<char*>(request->bytes.data()),
                       static_cast<unsigned int>(request->bytes.size()));
  if (uv_udp_send(&request->request, udp_.get(), &buffer, 1, peer, &UDPChannel::onSent) == 0) {
    request.release();  // freed by onSent
  }
}

void UDPChannel::setOnDataCallback(const DataCallback& callback) {
  storeCallback(callback);
}

void UDPChannel::onReceive(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buffer,
                           const struct sockaddr* source, unsigned flags) {
  // nread 0 with no source: the socket is drained, or (UV_UDP_MMSG_FREE) a
  // batch is done; the slot is the channel's own and is not freed. Errors are
  // ignored. Batched datagrams (UV_UDP_MMSG_CHUNK) are slices of the slot.
  if (nread <= 0 || source == nullptr || (flags & UV_UDP_PARTIAL) != 0) {
    return;
  }
  UDPChannel& channel = self(handle);
  if (!channel.peer_valid_ || source->sa_family != AF_INET ||
      reinterpret_cast<const sockaddr_in*>(source)->sin_addr.s_addr !=
          channel.peer_.sin_addr.s_addr) {
    return;
  }
  // libuv hands out no control messages: the time of the read.
  channel.deliver(buffer->base, static_cast<size_t>(nread), realtimeNow());
}

void UDPChannel::onSent(uv_udp_send_t* request, int /*status*/) {
  std::unique_ptr<UdpSendRequest> owned(static_cast<UdpSendRequest*>(request->data));
}

}  // namespace tavi_lidar::detail
