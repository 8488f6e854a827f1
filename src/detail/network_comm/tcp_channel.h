#pragma once

// A TCP channel: connects to the peer without waiting and reads from the
// stream once connected. A connection that ends (an error of the connect, a
// read or a write, or the end of the stream) is not the end of the channel:
// it closes that socket and connects again after a back-off that starts at
// the first retry delay (kFirstRetryDelayMs unless given) and doubles up to
// the maximum (kMaxRetryDelayMs) for each attempt that fails; it starts again
// from the first delay once a connection has lasted the maximum. Each loss is logged once ("TCP
// connection to {}:{} lost
// ({}); reconnecting") and so is each connection that follows it ("TCP
// connection to {}:{} re-established"); failed attempts in between are not.
// A first connection that cannot be made is logged once too ("... failed
// ({}); retrying", then "... established").
//
// Sends: bytes sent while connecting go out once the connection is up; while
// waiting for the next attempt they are dropped silently. Stream chunks are
// delivered exactly as they are read; nothing is reassembled here, and the
// connection callback runs before the first chunk of each connection, so
// that a reader can drop what it kept of the previous one.
//
// The owner may end a connection that is up but useless (reconnect(): the
// peer accepted but answers nothing), and hold every further attempt
// (holdReconnection(), before a teardown).
//
// Loop thread only (or before the loop runs), like every Channel.

#include <netinet/in.h>
#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "detail/network_comm/channel.h"
#include "detail/network_comm/tcp_retry_delays.h"
#include "detail/network_comm/uv_handle.h"

namespace tavi_lidar::detail {

class TCPChannel : public Channel {
 public:
  static constexpr uint64_t kFirstRetryDelayMs = TCPRetryDelays{}.first_ms;
  static constexpr uint64_t kMaxRetryDelayMs = TCPRetryDelays{}.max_ms;

  // Throws std::runtime_error when no TCP handle can be created. An address
  // that is not a dotted IPv4 quad gives a closed channel, which never
  // connects. `pool_first_block`: see Channel.
  TCPChannel(uv_loop_t* loop, const std::string& ip, uint32_t port,
             std::size_t pool_first_block = kReceivePoolFirstBlockSize, TCPRetryDelays retry = {});
  ~TCPChannel() override;

  void send(const std::vector<uint8_t>& bytes) override;
  void setOnDataCallback(const DataCallback& callback) override;
  void reconnect(const char* reason) override;
  void holdReconnection() override;

 protected:
  // Closes the socket and the back-off timer; no further attempt is made.
  void closeHandles(std::function<void()> on_closed) override;

 private:
  enum class State { kConnecting, kConnected, kWaiting, kClosed };

  static TCPChannel& self(uv_handle_t* handle);
  static void onConnected(uv_connect_t* request, int status);
  static void onRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buffer);
  static void onWritten(uv_write_t* request, int status);
  static void onRetry(uv_timer_t* timer);

  // Starts a connect on the initialised socket.
  void startConnect();
  void connectionUp();
  // The connection or the attempt ended with `status`: closes the socket and
  // arms the timer for the next attempt.
  void drop(int status);
  void drop(const char* reason);
  void retryLater();

  uv_loop_t* loop_;
  sockaddr_in peer_{};
  UvHandle<uv_tcp_t> tcp_;  // a fresh socket for each attempt
  UvHandle<uv_timer_t> retry_timer_;
  uv_connect_t connect_request_{};
  State state_ = State::kConnecting;
  TCPRetryDelays retry_;
  uint64_t retry_delay_ms_;
  uint64_t connected_at_ms_ = 0;  // loop time of the current connection
  bool ever_connected_ = false;
  bool outage_logged_ = false;  // the current outage has had its line
  bool held_ = false;           // holdReconnection(): no further connect
};

}  // namespace tavi_lidar::detail
