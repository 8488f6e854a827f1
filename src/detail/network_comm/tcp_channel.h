#pragma once

// A TCP channel: connects to the peer without waiting, reads from the stream
// once connected and closes on an error (connect, read or write) or at the
// end of the stream. There is no reconnection: once closed, sends are
// dropped silently. Bytes sent while still connecting go out once the
// connection is up. Stream chunks are delivered exactly as they are read;
// nothing is reassembled here. Nothing is logged.
//
// Loop thread only (or before the loop runs), like every Channel.

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detail/network_comm/channel.h"
#include "detail/network_comm/uv_handle.h"

namespace tavi_lidar::detail {

class TCPChannel : public Channel {
 public:
  // Throws std::runtime_error when no TCP handle can be created. An address
  // that is not a dotted IPv4 quad gives a closed channel.
  // `pool_first_block`: see Channel.
  TCPChannel(uv_loop_t* loop, const std::string& ip, uint32_t port,
             std::size_t pool_first_block = kReceivePoolFirstBlockSize);
  ~TCPChannel() override;

  void send(const std::vector<uint8_t>& bytes) override;
  void setOnDataCallback(const DataCallback& callback) override;

 private:
  static TCPChannel& self(uv_handle_t* handle);
  static void onConnected(uv_connect_t* request, int status);
  static void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buffer);
  static void onWritten(uv_write_t* request, int status);

  UvHandle<uv_tcp_t> tcp_;
  uv_connect_t connect_request_{};
};

}  // namespace tavi_lidar::detail
