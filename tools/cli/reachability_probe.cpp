/*
 * Tests whether a lidar answers at an IPv4 address by sending one handshake and looking for the
 * response marker in what comes back. A single deadline, set before the socket is opened, covers
 * both the connection and the answer, so the two waits share the time-out. The socket is
 * non-blocking; waiting happens in one poll helper that also asks the caller whether to give up.
 * Failures come back as a result with a reason in words.
 */
#include "reachability_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tavi_lidar/command_interface.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tavi_cli {
namespace {

using Clock = std::chrono::steady_clock;

// Request: 01 FE 01, payload length (BE16), code (BE16), 00 00, payload, CRC
// over everything before it.
constexpr size_t kRequestHeaderSize = 3 /*marker*/ + 2 /*length*/ + 2 /*code*/ + 2 /*reserved*/;
constexpr uint8_t kResponseMarker[2] = {0x01, 0xFE};

// Builds 14 bytes: a 9-byte header whose length field says 4, the 4-byte value with its high byte
// first, and the CRC.
std::vector<uint8_t> handshakeRequest() {
  const uint32_t value = tavi_lidar::kConnectionInitiationValue;
  const auto code =
      static_cast<uint16_t>(tavi_lidar::LidarCommandInterface::SET_INITIATE_DEVICE_CONNECTION);
  std::vector<uint8_t> bytes = {0x01,
                                0xFE,
                                0x01,
                                0x00,
                                0x04,
                                static_cast<uint8_t>(code >> 8),
                                static_cast<uint8_t>(code & 0xFF),
                                0x00,
                                0x00,
                                static_cast<uint8_t>(value >> 24),
                                static_cast<uint8_t>(value >> 16),
                                static_cast<uint8_t>(value >> 8),
                                static_cast<uint8_t>(value)};
  static_assert(kRequestHeaderSize + 4 == 13);
  // Must come last, since the CRC covers the 13 bytes already in the vector.
  bytes.push_back(tavi_lidar::calcCrc8(bytes.data(), static_cast<uint8_t>(bytes.size())));
  return bytes;
}

// Owns the descriptor and closes it on every return path of the probe. Copying is disabled because
// two owners would close it twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Never negative, because poll() takes a negative time-out as "wait forever". Fractions of a
// millisecond are cut off.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

ProbeResult failure(const std::string& reason) {
  return ProbeResult{false, reason};
}

constexpr int kGiveUpCheckMs = 50;

// Waits for `events` on the socket until the deadline, asking `give_up`
// between slices; false on time-out or when it gave up.
bool waitFor(int fd, short events, Clock::time_point deadline,
             const std::function<bool()>& give_up) {
  pollfd entry{fd, events, 0};
  for (;;) {
    if (give_up && give_up()) {
      return false;
    }
    const int left = remainingMs(deadline);
    // With `give_up` and 120 ms left, the slices are about 50, 50 and 20 ms; without it, one poll
    // covers the whole time.
    const int slice = give_up ? std::min(left, kGiveUpCheckMs) : left;
    const int ready = ::poll(&entry, 1, slice);
    // poll() also reports errors and hang-ups this way, so callers must still check the socket
    // afterwards.
    if (ready > 0) {
      return true;
    }
    // A signal or the end of a shorter slice goes round again with the remaining time recomputed.
    // Only an empty slice that spanned all the time left counts as a time-out.
    if ((ready < 0 && errno != EINTR) || (ready == 0 && slice == left)) {
      return false;  // an error, or the deadline passed
    }
  }
}

}  // namespace

ProbeResult probeLidar(const std::string& ip, uint16_t port, bool tcp,
                       std::chrono::milliseconds timeout, const std::function<bool()>& give_up) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Accepts dotted addresses only; host names are refused, not resolved.
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    return failure("'" + ip + "' is not an IPv4 address");
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  Socket socket(::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) {
    return failure(std::string("cannot open a socket: ") + std::strerror(errno));
  }
  // Connected in both cases: UDP then reports a closed port as refused.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // The usual result for TCP on a non-blocking socket: the connection is still being made.
    if (errno != EINPROGRESS) {
      return failure(std::string("cannot connect: ") + std::strerror(errno));
    }
    if (!waitFor(socket.fd(), POLLOUT, deadline, give_up)) {
      // waitFor returns false for both causes, so `give_up` is asked again to tell them apart. It
      // should keep returning true once it has done so.
      return failure(give_up && give_up() ? "interrupted"
                                          : "no TCP connection within the time-out");
    }
    // Writable means only that the attempt has ended; SO_ERROR holds its outcome, 0 for a
    // connection.
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      return failure(std::string("cannot connect: ") + std::strerror(error));
    }
  }
  const std::vector<uint8_t> request = handshakeRequest();
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would end the process.
  if (::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return failure(std::string("cannot send: ") + std::strerror(errno));
  }
  std::array<uint8_t, 2048> reply{};
  while (waitFor(socket.fd(), POLLIN, deadline, give_up)) {
    const ssize_t received = ::recv(socket.fd(), reply.data(), reply.size(), 0);
    if (received < 0) {
      // Readiness can prove false or a signal can intervene; neither is an answer, so the wait
      // goes on until the same deadline.
      if (errno == EAGAIN || errno == EINTR) {
        continue;
      }
      return failure(std::string("no answer: ") + std::strerror(errno));
    }
    if (received == 0) {
      return failure("the connection was closed without an answer");
    }
    // The length is tested first, so bytes that were not received are not compared. Only the
    // marker is examined, not the code or CRC of the reply.
    if (static_cast<size_t>(received) >= sizeof(kResponseMarker) &&
        reply[0] == kResponseMarker[0] && reply[1] == kResponseMarker[1]) {
      return ProbeResult{true, {}};
    }
    // Anything else (scan data of an earlier client, noise): keep waiting.
  }
  if (give_up && give_up()) {
    return failure("interrupted");
  }
  return failure("no answer within " + std::to_string(timeout.count()) + " ms");
}

}  // namespace tavi_cli
