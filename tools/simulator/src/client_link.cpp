/*
 * Carries requests and replies between the simulator's event loop and its current client, over UDP
 * or TCP. A round calls addPollFds(), polls, then passes the same vector to handlePoll(), which
 * accepts, reads and flushes. Parsed requests and faults leave through the events_ callbacks,
 * which may call back into the link to send or drop the client. Output goes out on the command
 * endpoint at once where possible, and the rest waits in a queue for POLLOUT. Nothing here locks,
 * so calls must not overlap between threads.
 */
#include "client_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "byte_order.h"

namespace tavi_lidar_sim::detail {
namespace {

// Bounds of what waits for a slow client: scan data beyond them is dropped
// (and counted), so a stalled reader cannot exhaust memory.
constexpr size_t kMaxQueuedDatagrams = 4096;
constexpr size_t kMaxQueuedBytes = 8u << 20;
// Answers and raw sends are never refused below this hard cap.
constexpr size_t kHardQueueLimit = 32u << 20;
// Larger than the biggest UDP payload, so a datagram is not cut short.
constexpr size_t kReceiveBufferSize = 65536 + 64;

// Reads errno, so it must directly follow the failed call.
bool wouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

// In single-port mode there is just the command endpoint. The receive buffer is shared by the
// endpoints, which are read one after another.
ClientLink::ClientLink(const SimulatorConfig& config, in_addr ip, Events events)
    : tcp_(config.transport == Transport::kTcp),
      events_(std::move(events)),
      buffer_(kReceiveBufferSize) {
  if (config.multi_port) {
    open(Role::kCommand, ip, config.command_port);
    open(Role::kPointCloud, ip, config.point_cloud_port);
    open(Role::kImu, ip, config.imu_port);
    open(Role::kLog, ip, config.log_port);
  } else {
    open(Role::kCommand, ip, config.port);
  }
}

void ClientLink::open(Role role, in_addr ip, uint16_t port) {
  Endpoint ep;
  ep.role = role;
  ep.socket = tcp_ ? openTcpListener(ip, port) : openUdpSocket(ip, port);
  // Read back from the socket, so a port of 0 is reported as the number the system picked.
  ep.port = localPort(ep.socket.get());
  endpoints_.push_back(std::move(ep));
}

SimulatorPorts ClientLink::ports() const {
  SimulatorPorts ports;
  for (const auto& ep : endpoints_) {
    switch (ep.role) {
      case Role::kCommand:
        ports.command = ep.port;
        break;
      case Role::kPointCloud:
        ports.point_cloud = ep.port;
        break;
      case Role::kImu:
        ports.imu = ep.port;
        break;
      case Role::kLog:
        ports.log = ep.port;
        break;
    }
  }
  return ports;
}

void ClientLink::addPollFds(std::vector<pollfd>& fds) {
  for (auto& ep : endpoints_) {
    short events = POLLIN;
    // Asked for only while datagrams wait; an idle UDP socket is nearly always writable and would
    // make poll return at once.
    if (!tcp_ && ep.role == Role::kCommand && !udp_tx_.empty()) {
      events |= POLLOUT;
    }
    ep.socket_index = fds.size();
    fds.push_back({ep.socket.get(), events, 0});
    // No connection: SIZE_MAX fails the index check in handlePoll().
    ep.connection_index = SIZE_MAX;
    if (ep.connection.valid()) {
      ep.connection_index = fds.size();
      const bool pending = ep.tx.size() > ep.tx_offset;
      fds.push_back({ep.connection.get(), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0});
    }
  }
}

void ClientLink::handlePoll(const std::vector<pollfd>& fds) {
  for (auto& ep : endpoints_) {
    if (ep.socket_index < fds.size()) {
      const short revents = fds[ep.socket_index].revents;
      if (tcp_) {
        if ((revents & POLLIN) != 0) {
          acceptTcp(ep);
        }
      } else {
        if ((revents & POLLIN) != 0) {
          receiveUdp(ep);
        }
        if ((revents & POLLOUT) != 0 && ep.role == Role::kCommand) {
          flushUdp();
        }
      }
    }
    // The accept above may have replaced the connection since the poll, and then these results
    // belong to the old one. The new descriptor is opened before the old is closed, so their
    // numbers differ.
    if (ep.connection_index < fds.size() && ep.connection.valid() &&
        fds[ep.connection_index].fd == ep.connection.get()) {
      const short revents = fds[ep.connection_index].revents;
      // Hang-ups and errors also go to receiveTcp(), where recv() reports them and the connection
      // is cleaned up.
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        receiveTcp(ep);
      }
      // Checked again because receiveTcp() may have closed it.
      if (ep.connection.valid() && (revents & POLLOUT) != 0) {
        flushTcp(ep);
      }
    }
  }
}

void ClientLink::receiveUdp(Endpoint& ep) {
  // Bounded per round so a flood cannot starve the rest of the loop.
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(ep.socket.get(), buffer_.data(), buffer_.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      return;
    }
    // Data on the other ports is read and discarded; left unread, it would keep poll returning.
    if (ep.role != Role::kCommand) {
      events_.other_port();
      continue;
    }
    Request request;
    const RequestError error = parseRequest(buffer_.data(), static_cast<size_t>(n), request);
    if (error != RequestError::kNone) {
      events_.invalid(error);
      continue;
    }
    // Recorded before the callback, so a handler that sends to the client reaches this sender. The
    // latest valid request decides who receives the scans; an invalid one changes nothing.
    has_udp_client_ = true;
    udp_client_ = from;
    events_.request(request, Peer{from, 0});
  }
}

void ClientLink::acceptTcp(Endpoint& ep) {
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  // Non-blocking, so a slow peer cannot stall the loop in send() or recv().
  const int fd = ::accept4(ep.socket.get(), reinterpret_cast<sockaddr*>(&from), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  if (ep.connection.valid()) {
    closeConnection(ep);  // a new client replaces the old one
  }
  // Each write leaves as it is made, so the write modes show on the wire.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ep.connection.reset(fd);
  // A fresh id lets sendTo() refuse a late answer meant for the replaced connection.
  ep.connection_id = next_connection_id_++;
  ep.connection_peer = from;
  forgetConnection(ep);
  events_.accepted();
}

void ClientLink::receiveTcp(Endpoint& ep) {
  const ssize_t n = ::recv(ep.connection.get(), buffer_.data(), buffer_.size(), 0);
  if (n == 0 || (n < 0 && !wouldBlock())) {
    ep.connection.reset();  // the peer went away
    forgetConnection(ep);
    return;
  }
  if (n < 0) {
    return;
  }
  // Already taken off the socket above, so poll does not report the same bytes again.
  if (ep.role != Role::kCommand) {
    events_.other_port();
    return;
  }
  ep.rx.insert(ep.rx.end(), buffer_.begin(), buffer_.begin() + n);
  splitStream(ep);
}

// Cuts the received bytes into requests. TCP keeps no message boundaries, so one read can hold
// several requests or part of one; an incomplete tail stays in rx for the next read.
void ClientLink::splitStream(Endpoint& ep) {
  size_t pos = 0;
  bool resyncing = false;
  while (ep.rx.size() - pos >= 3) {
    const uint8_t* p = ep.rx.data() + pos;
    if (p[0] != 0x01 || p[1] != 0xFE || p[2] != 0x01) {
      // Lost framing: skip a byte and look for the next marker; one invalid
      // request is counted per run of skipped bytes.
      if (!resyncing) {
        events_.invalid(RequestError::kBadMarker);
        resyncing = true;
      }
      ++pos;
      continue;
    }
    resyncing = false;
    if (ep.rx.size() - pos < kCommandHeaderSize) {
      break;
    }
    // The length field has 16 bits, so the wait for a full frame is bounded at 65535 bytes plus
    // the overhead.
    const size_t size = readBe16(p + 3) + kCommandOverhead;
    if (ep.rx.size() - pos < size) {
      break;
    }
    Request request;
    const RequestError error = parseRequest(p, size, request);
    // Moves past the whole frame even if parsing fails, as its length is known.
    pos += size;
    if (error != RequestError::kNone) {
      events_.invalid(error);
      continue;
    }
    events_.request(request, Peer{ep.connection_peer, ep.connection_id});
    // Closing has cleared rx, so `pos` no longer fits it and the erase below must not run.
    if (!ep.connection.valid()) {
      return;  // closed while handling the request
    }
  }
  ep.rx.erase(ep.rx.begin(), ep.rx.begin() + static_cast<std::ptrdiff_t>(pos));
}

// True means sent or queued, false means the datagram is gone. It tries the socket directly only
// when nothing waits, which keeps the order.
bool ClientLink::queueUdp(const sockaddr_in& to, const std::vector<uint8_t>& bytes,
                          bool droppable) {
  if (udp_tx_.empty()) {
    const ssize_t n = ::sendto(command().socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n >= 0) {
      return true;
    }
    if (!wouldBlock()) {
      events_.send_failed();
      return false;
    }
  }
  // This limit counts datagrams, not bytes: 32 MiB / 1024 gives 32768 for those that are not
  // droppable.
  const size_t limit = droppable ? kMaxQueuedDatagrams : kHardQueueLimit / 1024;
  if (udp_tx_.size() >= limit) {
    return false;
  }
  udp_tx_.push_back({to, bytes});
  return true;
}

// Takes a message whole or not at all, since a part of one would break the stream's framing. True
// means accepted; the flush may still fail and close the connection.
bool ClientLink::queueTcp(const std::vector<uint8_t>& bytes, bool droppable, size_t max_write,
                          bool scan) {
  Endpoint& ep = command();
  if (!ep.connection.valid()) {
    return false;
  }
  const size_t limit = droppable ? kMaxQueuedBytes : kHardQueueLimit;
  if (ep.tx.size() - ep.tx_offset + bytes.size() > limit) {
    return false;
  }
  // An empty run would make send() return 0 and stay at the head of the queue, blocking what
  // follows.
  if (bytes.empty()) {
    return true;
  }
  ep.tx.insert(ep.tx.end(), bytes.begin(), bytes.end());
  // Remembers where this message ends, so its write size and scan counting apply to its own bytes.
  ep.tx_runs.push_back({bytes.size(), 0, max_write, scan});
  flushTcp(ep);
  return true;
}

bool ClientLink::sendTo(const Peer& peer, const std::vector<uint8_t>& bytes, bool droppable) {
  if (tcp_) {
    if (!command().connection.valid() || command().connection_id != peer.connection) {
      return false;  // the connection the request came on is gone
    }
    return queueTcp(bytes, droppable);
  }
  return queueUdp(peer.address, bytes, droppable);
}

bool ClientLink::sendToClient(const std::vector<uint8_t>& bytes, bool droppable) {
  if (tcp_) {
    return queueTcp(bytes, droppable);
  }
  if (!has_udp_client_) {
    return false;
  }
  return queueUdp(udp_client_, bytes, droppable);
}

// max_write matters for TCP alone; over UDP one datagram is one write. Scan data is droppable in
// both cases.
bool ClientLink::sendScanToClient(const std::vector<uint8_t>& bytes, size_t max_write) {
  if (tcp_) {
    return queueTcp(bytes, true, max_write, true);
  }
  return sendToClient(bytes, true);
}

// UDP has no disconnect, so a client counts as present from its first valid request until
// dropClient().
bool ClientLink::hasClient() const {
  return tcp_ ? command().connection.valid() : has_udp_client_;
}

std::optional<sockaddr_in> ClientLink::udpClient() const {
  if (tcp_ || !has_udp_client_) {
    return std::nullopt;
  }
  return udp_client_;
}

// Looks at this queue only; bytes already handed to the kernel count as sent.
bool ClientLink::outputIdle() const {
  return tcp_ ? command().tx.size() == command().tx_offset : udp_tx_.empty();
}

// Returns whether there was a client. Over UDP the queued datagrams go too, and the next valid
// request sets a client again.
bool ClientLink::dropClient() {
  if (tcp_) {
    if (!command().connection.valid()) {
      return false;
    }
    closeConnection(command());
    return true;
  }
  const bool had = has_udp_client_;
  has_udp_client_ = false;
  udp_tx_.clear();
  return had;
}

void ClientLink::closeConnection(Endpoint& ep) {
  // Raised while the connection is still open, before its queues are cleared.
  events_.closing();
  ep.connection.reset();
  forgetConnection(ep);
}

// Goes with each reset of a connection; leftover bytes would otherwise reach the next client or be
// parsed as its requests.
void ClientLink::forgetConnection(Endpoint& ep) {
  ep.rx.clear();
  ep.tx.clear();
  ep.tx_offset = 0;
  ep.tx_runs.clear();
}

void ClientLink::flushUdp() {
  while (!udp_tx_.empty()) {
    const Datagram& d = udp_tx_.front();
    const ssize_t n = ::sendto(command().socket.get(), d.bytes.data(), d.bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&d.to), sizeof(d.to));
    if (n < 0) {
      if (wouldBlock()) {
        return;
      }
      // The failed datagram is counted and then removed below, so it cannot hold up the rest.
      events_.send_failed();
    }
    udp_tx_.pop_front();
  }
}

void ClientLink::flushTcp(Endpoint& ep) {
  while (!ep.tx_runs.empty() && ep.connection.valid()) {
    TxRun& run = ep.tx_runs.front();
    size_t want = run.size - run.written;
    // With max_write 1000, a run of 2500 goes out as 1000, 1000, 500. If the first send takes 300,
    // the next asks for 700 to get back to the boundary.
    if (run.max_write != 0) {
      // Chunks are cut at fixed offsets of the run, also after a short write.
      want = std::min(want, run.max_write - run.written % run.max_write);
    }
    if (run.scan) {
      events_.scan_write(+1);  // counted before the bytes can arrive
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::send(ep.connection.get(), ep.tx.data() + ep.tx_offset, want, MSG_NOSIGNAL);
    if (n <= 0) {
      if (run.scan) {
        events_.scan_write(-1);
      }
      if (n < 0 && !wouldBlock()) {
        events_.send_failed();
        ep.connection.reset();
        // Empties tx_runs, so `run` must not be used after this.
        forgetConnection(ep);
      }
      break;
    }
    ep.tx_offset += static_cast<size_t>(n);
    run.written += static_cast<size_t>(n);
    if (run.written == run.size) {
      ep.tx_runs.pop_front();
    }
  }
  // Sent bytes are skipped by the offset and erased once it passes 1 MiB, which saves moving the
  // remainder after each write.
  if (ep.tx_offset == ep.tx.size()) {
    ep.tx.clear();
    ep.tx_offset = 0;
  } else if (ep.tx_offset > (1u << 20)) {
    ep.tx.erase(ep.tx.begin(), ep.tx.begin() + static_cast<std::ptrdiff_t>(ep.tx_offset));
    ep.tx_offset = 0;
  }
}

}  // namespace tavi_lidar_sim::detail
