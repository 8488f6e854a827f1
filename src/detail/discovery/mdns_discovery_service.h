#pragma once

// Finds lidars on the local IPv4 networks by multicast DNS.
//
// Once started, the service asks for the lidar service once a second on the
// mDNS group and reports every SRV answer of that service as the address the
// answer came from and the port it announces. It keeps no list: every
// sighting is reported, about once a second per answering lidar.
//
// Threads: a private event loop with its own thread runs the socket, parses
// answers and calls the callback; a query thread paces the queries and hands
// each one to the loop thread (the socket is touched on the loop thread
// only). stop() and the destructor end both threads; after stop() returns no
// query is sent and the callback is not called again. A service runs once.
//
// Messages go to standard output and standard error, one line each; the
// lines of malformed datagrams at most once per sender every few seconds.

#include <uv.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "detail/discovery/ipv4_addresses.h"
#include "detail/discovery/malformed_line_limiter.h"
#include "detail/network_comm/uv_handle.h"
#include "detail/network_comm/uv_loop.h"
#include "detail/protocol/mdns_wire.h"

namespace tavi_lidar {

// Address of the answering lidar (dotted decimal) and the port its SRV record
// announces, in host order. Runs on the service's loop thread.
using DiscoveryCallback = std::function<void(const std::string& ip, const unsigned short& port)>;

// The 35-byte query for "_kivora_udp.local" (PTR, unicast answer asked for).
std::vector<uint8_t> constructMDNSQuery();

class MDNSDiscoveryService {
 public:
  // Creates the loop and the UDP handle; nothing is bound, no thread runs.
  // Throws std::runtime_error when the loop or the handle cannot be made.
  MDNSDiscoveryService();
  ~MDNSDiscoveryService();
  MDNSDiscoveryService(const MDNSDiscoveryService&) = delete;
  MDNSDiscoveryService& operator=(const MDNSDiscoveryService&) = delete;

  // Binds 0.0.0.0:5353 (address reuse), joins the group on every IPv4
  // address and starts both threads. Without any IPv4 address it prints
  // "No IPv4 addresses found on Linux." and stays idle. Only the first call
  // does anything.
  void start(const DiscoveryCallback& callback);
  // Ends both threads and closes the socket and the loop. Idempotent; not
  // from the callback.
  void stop();
  // True on the loop thread, where the callback runs.
  bool isLoopThread() const { return loop_->isLoopThread(); }

  // Examines one datagram (up to its first kMdnsNameWindow bytes) and calls
  // the callback for each lidar-service SRV answer (on the calling thread).
  // A malformed datagram is counted and its line printed, at most one line
  // per sender per MalformedLineLimiter::kInterval (see there).
  void parseMDNSResponse(const uint8_t* data, int length, const std::string& senderIp);

  // Malformed datagrams examined so far, printed or not. Any thread.
  size_t malformedDatagrams() const { return malformed_datagrams_; }

  // Reads the name at `position` into `name` (appending) and returns the
  // position after it. `packet` must give kMdnsNameWindow readable bytes,
  // like the receive buffer; the result is at most packet + kMdnsNameWindow.
  static const uint8_t* parseDomainNames(const uint8_t* packet, const uint8_t* position,
                                         std::string& name);

 private:
  struct PendingSend;

  void runQueries();
  void sendQuery();  // loop thread
  void receive(ssize_t nread, const sockaddr* from);
  static void reportError(int code);
  static void onAllocate(uv_handle_t* handle, size_t suggested, uv_buf_t* buffer);
  static void onReceive(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buffer,
                        const sockaddr* from, unsigned flags);
  static void onSent(uv_udp_send_t* request, int status);

  std::unique_ptr<detail::UvLoop> loop_;
  detail::UvHandle<uv_udp_t> udp_handle_{this};
  std::shared_ptr<std::thread> query_thread_;
  std::atomic<bool> running_{false};
  bool started_ = false;  // start() ran; host thread only
  // Lets stop() cut the query thread's pause short.
  std::mutex pace_mutex_;
  std::condition_variable pace_changed_;
  DiscoveryCallback callback_;
  // The datagram being parsed, zero-filled before each copy; loop thread only.
  std::array<uint8_t, detail::kMdnsNameWindow> receive_buffer_{};
  // parseMDNSResponse is public: a caller besides the loop thread may meet
  // it here.
  std::mutex malformed_mutex_;
  detail::MalformedLineLimiter malformed_lines_;  // guarded by malformed_mutex_
  std::atomic<size_t> malformed_datagrams_{0};
  // Where libuv receives; a datagram longer than the window still arrives
  // whole, and only its first kMdnsNameWindow bytes are examined.
  std::vector<char> datagram_;
};

}  // namespace tavi_lidar
