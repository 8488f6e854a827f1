#pragma once

// WebSocketEndpoint: the WebSocket side of the Foxglove server, over
// websocketpp on standalone asio, kept behind this header (plain standard
// types only) because websocketpp 0.8 compiles as C++17 only: its unit is
// built in that mode, the rest of the server in the project's C++20.
//
// Threads. start() binds on the calling thread (errors throw there) and
// starts one thread that owns the sockets from then on: it accepts, runs
// the handshakes, reads the clients' messages, writes what is sent and runs
// the handlers and posted tasks, one at a time. The send and query methods
// are for that thread only (handlers and posted tasks); post() is for any
// thread. stop() and the destructor close every connection and join the
// thread.
//
// Bounds. At most `max_pending` connections wait for their handshake at
// once (a newer one closes the one that has waited longest) and each has
// `handshake_time` for it; at most `max_clients` are open (more get 503); a
// client message longer than `max_message_bytes` closes its connection
// (1009). Everything this process holds for a connection (messages queued
// to it and in flight, the pongs to its pings, the message being read from
// it) is counted in one figure, heldBytes(); a send or a ping that would
// take it past `max_held_bytes` closes the connection instead (1008, after
// the `over_budget` handler's last text), so that a client that never reads
// costs a bounded amount whatever it sends. The owner also skips sends by
// bufferedBytes() (see foxglove_server.h); `send_buffer` bounds the
// kernel's share. When every slot is taken, the `make_room` handler may
// name an open connection to close for the newcomer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavi_cli {

using ConnectionId = uint64_t;

struct WebSocketEndpointOptions {
  std::string bind_address = "127.0.0.1";
  uint16_t port = 0;        // 0 picks a free port
  std::string subprotocol;  // the one the client must offer; selected
  size_t max_clients = 16;  // open connections
  size_t max_pending = 32;  // connections before their handshake
  size_t max_message_bytes = 64 * 1024;
  std::chrono::milliseconds handshake_time{3000};
  int send_buffer = 0;        // SO_SNDBUF of each connection; 0 keeps the kernel's
  size_t max_held_bytes = 0;  // per connection; 0: no bound
};

// Why a handshake was refused: an HTTP status and a line of text.
struct Refusal {
  int status = 403;
  std::string text;
};

struct WebSocketHandlers {
  // The handshake's Host header ("" when absent); a refusal answers it.
  std::function<std::optional<Refusal>(const std::string& host)> check_host;
  std::function<void(ConnectionId)> opened;
  std::function<void(ConnectionId)> closed;
  std::function<void(ConnectionId, const std::string&)> text;
  // A handshake finds every slot taken: an open connection to close for it
  // (the handler may send it a last text first), or none (503). The
  // connection is forgotten at once (`closed` runs for it) and closed 1013.
  std::function<std::optional<ConnectionId>()> make_room;
  // The connection is past max_held_bytes: the last text it is sent before
  // the close ("" sends none).
  std::function<std::string(ConnectionId)> over_budget;
};

struct WebSocketCounters {
  uint64_t refused_host = 0;
  uint64_t refused_subprotocol = 0;
  uint64_t refused_full = 0;        // max_clients open already
  uint64_t evicted_pending = 0;     // closed before the handshake to make room
  uint64_t failed_handshakes = 0;   // timed out, malformed or refused
  uint64_t binary_ignored = 0;      // binary client messages (nothing is offered for them)
  uint64_t closed_over_budget = 0;  // closed: past max_held_bytes
  uint64_t closed_for_room = 0;     // closed by make_room for a newcomer
  uint64_t max_held_bytes = 0;      // the most one connection held at a check
};

class WebSocketEndpoint {
 public:
  WebSocketEndpoint(WebSocketEndpointOptions options, WebSocketHandlers handlers);
  ~WebSocketEndpoint();
  WebSocketEndpoint(const WebSocketEndpoint&) = delete;
  WebSocketEndpoint& operator=(const WebSocketEndpoint&) = delete;

  // Binds and starts the thread; returns the port. Throws std::runtime_error
  // when the address cannot be bound.
  uint16_t start();
  void stop();

  // Any thread: runs `task` on the endpoint's thread (dropped after stop).
  void post(std::function<void()> task);
  // Any thread: runs `task` on the endpoint's thread every `period`.
  void every(std::chrono::milliseconds period, std::function<void()> task);

  // Endpoint thread only. A send to a closed connection returns false.
  bool sendText(ConnectionId id, const std::string& text);
  bool sendBinary(ConnectionId id, const void* data, size_t size);
  // Bytes queued for the client and not yet handed to the kernel.
  size_t bufferedBytes(ConnectionId id) const;
  // Everything held for the connection (see Bounds), message overheads
  // included; 0 for a closed one.
  size_t heldBytes(ConnectionId id) const;
  void close(ConnectionId id, uint16_t code, const std::string& reason);
  size_t openConnections() const;

  WebSocketCounters counters() const;  // any thread

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavi_cli
