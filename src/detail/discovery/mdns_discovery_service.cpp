/*
 * Runs multicast DNS discovery on a libuv loop. The query thread posts sendQuery to the loop once
 * per period; answers come back through onAllocate and onReceive into receive, which copies the
 * datagram into a zero-filled window and has parseMDNSResponse call the callback for each port
 * found. start sets the callback and the socket up before either thread runs, and stop ends the
 * query thread before it shuts the loop down.
 */
#include "detail/discovery/mdns_discovery_service.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "detail/logger/plain_lines.h"
#include "detail/protocol/mdns_name.h"
#include "detail/protocol/mdns_response.h"

namespace tavi_lidar {

namespace {

constexpr auto kQueryPeriod = std::chrono::seconds(1);
// The largest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65507;

}  // namespace

std::vector<uint8_t> constructMDNSQuery() {
  return detail::buildMdnsQuery();
}

// One query on its way out: libuv reads the bytes until the send completes.
struct MDNSDiscoveryService::PendingSend {
  // The request's data pointer leads back to this object, which is how onSent finds what to free.
  uv_udp_send_t request{};
  std::vector<uint8_t> bytes;
};

MDNSDiscoveryService::MDNSDiscoveryService()
    : loop_(std::make_unique<detail::UvLoop>()), datagram_(kMaxDatagram) {
  // Only the handle is initialised here; binding and joining groups wait for start.
  const int result = udp_handle_.init(uv_udp_init, loop_->raw());
  if (result != 0) {
    throw std::runtime_error(std::string("Cannot create the discovery socket: ") +
                             uv_strerror(result));
  }
}

// A std::thread destroyed while still joinable terminates the program, so the threads are ended
// here even if the host never called stop.
MDNSDiscoveryService::~MDNSDiscoveryService() {
  stop();
}

void MDNSDiscoveryService::start(const DiscoveryCallback& callback) {
  if (started_) {
    return;
  }
  // Set before the address check, so a start that found no address still uses up the single run.
  started_ = true;
  // Stored before the threads exist, which is why the loop thread can read it without a lock.
  callback_ = callback;

  const std::vector<std::string> addresses = getAllIPv4AddressesLinux();
  if (addresses.empty()) {
    TAVI_PLAIN_LINE(spdlog::level::warn, ERR, "No IPv4 addresses found on Linux.");
    return;
  }

  // The loop thread is not running yet: this thread may use the handle.
  uv_udp_t* udp = udp_handle_.get();
  sockaddr_in local{};
  uv_ip4_addr(detail::kMdnsBindAddress, detail::kMdnsPort, &local);
  // Address reuse lets the bind succeed beside another mDNS program on the host that also shares
  // the port.
  int result = uv_udp_bind(udp, reinterpret_cast<const sockaddr*>(&local), UV_UDP_REUSEADDR);
  if (result != 0) {
    // Without the port the service still sends and hears unicast answers.
    reportError(result);
  }
  result = uv_udp_set_multicast_ttl(udp, detail::kMdnsMulticastTtl);
  if (result != 0) {
    reportError(result);
  }
  for (const std::string& address : addresses) {
    // Membership belongs to an interface, so the group is joined once per local address; a failure
    // on one is logged and the others are still tried.
    if (uv_udp_set_membership(udp, detail::kMdnsGroup, address.c_str(), UV_JOIN_GROUP) == 0) {
      TAVI_PLAIN_LINE(spdlog::level::info, OUT, "Joined multicast group on interface: " + address);
    } else {
      TAVI_PLAIN_LINE(spdlog::level::warn, ERR,
                      "Failed to join multicast group on interface: " + address);
    }
  }
  result =
      uv_udp_recv_start(udp, &MDNSDiscoveryService::onAllocate, &MDNSDiscoveryService::onReceive);
  if (result != 0) {
    reportError(result);
  }

  // Must be true before the query thread starts, or its loop would end without sending a query.
  running_ = true;
  query_thread_ = std::make_shared<std::thread>([this] { runQueries(); });
  loop_->start();
}

void MDNSDiscoveryService::stop() {
  {
    // The flag changes under the mutex so that the change cannot fall between the query thread's
    // test and its wait, where the notification would be lost and the pause would run its full
    // length.
    std::lock_guard<std::mutex> lock(pace_mutex_);
    running_ = false;
  }
  pace_changed_.notify_all();
  // The pointer is null when start never got as far as creating the thread. Joining comes before
  // the loop's shutdown, so no query is posted to a loop that is already closed.
  if (query_thread_ && query_thread_->joinable()) {
    query_thread_->join();
  }
  // Closes the handle on the loop thread, joins it and closes the loop (in
  // place when the loop never ran). Queries still queued are dropped.
  loop_->shutdown();
  query_thread_.reset();
}

void MDNSDiscoveryService::runQueries() {
  std::unique_lock<std::mutex> lock(pace_mutex_);
  while (running_) {
    // The mutex is released while posting, so stop can take it without waiting for the loop's
    // queue.
    lock.unlock();
    loop_->post([this] { sendQuery(); });
    lock.lock();
    // The first query leaves at once; stop() ends the pause early.
    pace_changed_.wait_for(lock, kQueryPeriod, [this] { return !running_; });
  }
}

void MDNSDiscoveryService::sendQuery() {
  // Once a second on the loop thread: senders gone quiet are forgotten even
  // when no malformed datagram follows.
  {
    std::lock_guard<std::mutex> lock(malformed_mutex_);
    malformed_lines_.forgetQuiet(detail::MalformedLineLimiter::Clock::now());
  }
  if (!udp_handle_.isActive()) {
    return;
  }
  // libuv may send after this function has returned, so the request and the query bytes live on
  // the heap rather than on the stack.
  auto pending = std::make_unique<PendingSend>();
  pending->bytes = constructMDNSQuery();
  pending->request.data = pending.get();
  sockaddr_in group{};
  uv_ip4_addr(detail::kMdnsGroup, detail::kMdnsPort, &group);
  const uv_buf_t buffer = uv_buf_init(reinterpret_cast<char*>(pending->bytes.data()),
                                      static_cast<unsigned int>(pending->bytes.size()));
  const int result =
      uv_udp_send(&pending->request, udp_handle_.get(), &buffer, 1,
                  reinterpret_cast<const sockaddr*>(&group), &MDNSDiscoveryService::onSent);
  // When uv_udp_send itself fails, onSent is not called; the unique_ptr still owns the memory and
  // frees it on return.
  if (result != 0) {
    reportError(result);
    return;
  }
  pending.release();  // onSent frees it
}

void MDNSDiscoveryService::onSent(uv_udp_send_t* request, int status) {
  // Takes back the ownership that sendQuery released, so the memory is freed on every path,
  // cancelled sends included.
  std::unique_ptr<PendingSend> pending(static_cast<PendingSend*>(request->data));
  // Cancelled sends are ours: the handle is closing.
  if (status < 0 && status != UV_ECANCELED) {
    reportError(status);
  }
}

// Every receive gets the same buffer. That works because onReceive copies what it needs before it
// returns, and libuv asks for a buffer again only afterwards.
void MDNSDiscoveryService::onAllocate(uv_handle_t* handle, size_t, uv_buf_t* buffer) {
  auto& self = detail::UvHandle<uv_udp_t>::ownerOf<MDNSDiscoveryService>(handle);
  *buffer = uv_buf_init(self.datagram_.data(), static_cast<unsigned int>(self.datagram_.size()));
}

void MDNSDiscoveryService::onReceive(uv_udp_t* handle, ssize_t nread, const uv_buf_t*,
                                     const sockaddr* from, unsigned) {
  detail::UvHandle<uv_udp_t>::ownerOf<MDNSDiscoveryService>(handle).receive(nread, from);
}

void MDNSDiscoveryService::receive(ssize_t nread, const sockaddr* from) {
  // libuv passes a negative error code in place of a byte count, so this test must precede the
  // conversion to size_t.
  if (nread < 0) {
    reportError(static_cast<int>(nread));
    return;
  }
  // Nothing more to read right now.
  if (from == nullptr || from->sa_family != AF_INET) {
    return;
  }
  char sender[INET_ADDRSTRLEN] = {};
  uv_ip4_name(reinterpret_cast<const sockaddr_in*>(from), sender, sizeof(sender));
  const size_t length = static_cast<size_t>(nread);
  // Clearing first keeps the tail of an earlier, longer datagram from showing up behind a shorter
  // one.
  receive_buffer_.fill(0);
  // The copy stops at the window's size, while the length passed on below is the full received
  // length.
  std::memcpy(receive_buffer_.data(), datagram_.data(), std::min(length, receive_buffer_.size()));
  // An exception must not unwind through libuv's C frames.
  try {
    parseMDNSResponse(receive_buffer_.data(), static_cast<int>(length), sender);
  } catch (const std::exception& error) {
    TAVI_PLAIN_LINE(spdlog::level::err, ERR,
                    std::string("Discovery callback failed: ") + error.what());
  } catch (...) {
    TAVI_PLAIN_LINE(spdlog::level::err, ERR, "Discovery callback failed");
  }
}

void MDNSDiscoveryService::reportError(int code) {
  // On Linux a port already in use gives "Error: EADDRINUSE - address already in use".
  TAVI_PLAIN_LINE(spdlog::level::err, ERR,
                  std::string("Error: ") + uv_err_name(code) + " - " + uv_strerror(code));
}

void MDNSDiscoveryService::parseMDNSResponse(const uint8_t* data, int length,
                                             const std::string& senderIp) {
  // A negative length counts as an empty datagram instead of wrapping to a huge size.
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  const detail::MdnsResponseStatus status =
      detail::readMdnsServicePorts(data, size, [&](uint16_t port) {
        // Calling an empty std::function would throw, so without a callback the ports are read and
        // dropped.
        if (callback_) {
          const unsigned short reported = port;
          callback_(senderIp, reported);
        }
      });
  // A null message means there is nothing to complain about. The status arrives only after the
  // ports were handed out, so callbacks may already have run for a datagram counted here.
  if (const char* message = detail::mdnsResponseMessage(status)) {
    ++malformed_datagrams_;
    std::lock_guard<std::mutex> lock(malformed_mutex_);
    // One report can write two lines, the notice about forgotten sources and the message itself,
    // or none at all. Collecting the text and splitting it gives each line its own log call.
    std::ostringstream lines;
    malformed_lines_.report(senderIp, message, detail::MalformedLineLimiter::Clock::now(), lines);
    std::istringstream reported(lines.str());
    for (std::string line; std::getline(reported, line);) {
      TAVI_PLAIN_LINE(spdlog::level::warn, ERR, line);
    }
  }
}

const uint8_t* MDNSDiscoveryService::parseDomainNames(const uint8_t* packet,
                                                      const uint8_t* position, std::string& name) {
  const detail::MdnsDatagram window(packet, detail::kMdnsNameWindow);
  // The position must not lie before the packet: a negative difference would turn into a very
  // large offset.
  const size_t offset = static_cast<size_t>(position - packet);
  const size_t end = detail::readMdnsName(window, offset, name);
  // Limits the result so that the returned pointer never passes the end of the window, whatever
  // end the reader gives.
  return packet + std::min(end, detail::kMdnsNameWindow);
}

}  // namespace tavi_lidar
