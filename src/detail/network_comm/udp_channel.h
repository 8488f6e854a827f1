#pragma once

// A UDP channel: bound to 0.0.0.0 on an ephemeral port and receiving from
// construction until it is closed. Only datagrams whose source IPv4 address
// is the peer's are delivered (from any source port). Errors of the socket
// (bind, send, receive) are ignored and not logged; an address that is not a
// dotted IPv4 quad leaves a channel that sends and delivers nothing.
//
// Receiving is batched: one wake-up of the loop reads up to
// kReceiveBatchDatagrams queued datagrams per system call (recvmmsg), each
// delivered on its own, in arrival order.
//
// Loop thread only (or before the loop runs), like every Channel.

#include <netinet/in.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detail/network_comm/channel.h"
#include "detail/network_comm/uv_handle.h"

namespace tavi_lidar::detail {

class UDPChannel : public Channel {
 public:
  // Datagrams read by one recvmmsg call. libuv gives each datagram a 64 KiB
  // slice of the receive slot; only the pages written become resident.
  static constexpr std::size_t kReceiveBatchDatagrams = 16;

  // Throws std::runtime_error when no UDP handle can be created.
  // `pool_first_block`: see Channel.
  UDPChannel(uv_loop_t* loop, const std::string& ip, uint32_t port,
             std::size_t pool_first_block = kReceivePoolFirstBlockSize);
  ~UDPChannel() override;

  // Whether channels created from now on read with recvmmsg (the default) or
  // one datagram per system call; for benchmarks comparing the two. Any
  // thread.
  static void setBatchedReceive(bool batched);

  // One datagram to the peer address and port.
  void send(const std::vector<uint8_t>& bytes) override;
  void setOnDataCallback(const DataCallback& callback) override;

 private:
  static UDPChannel& self(uv_udp_t* handle);
  static void onReceive(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buffer,
                        const struct sockaddr* source, unsigned flags);
  static void onSent(uv_udp_send_t* request, int status);

  UvHandle<uv_udp_t> udp_;
  sockaddr_in peer_{};
  bool peer_valid_ = false;
};

}  // namespace tavi_lidar::detail
