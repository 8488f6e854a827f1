/*
 * Opens the descriptors the simulator works with: bound UDP sockets, listening TCP sockets and an
 * eventfd for wake-ups. Each open function puts its descriptor into an Fd at once, so an exception
 * from a later step still closes it. Ports are in host byte order at the interface and are
 * converted when an address is built or read.
 */
#include "socket_util.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tavi_lidar_sim::detail {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void bindTo(int fd, in_addr ip, uint16_t port, const char* what) {
  const sockaddr_in addr = makeAddress(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    throwErrno(std::string("bind ") + what + " " + formatAddress(addr));
  }
}

}  // namespace

void Fd::reset(int fd) {
  // Closes the old descriptor before taking the new one, so fd must not be the one already held.
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

in_addr parseIpv4(const std::string& ip) {
  in_addr addr{};
  // inet_pton returns 1 only for a full dotted address; host names and shortened forms end in the
  // exception.
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: \"" + ip + "\"");
  }
  return addr;
}

bool isLoopback(in_addr addr) {
  // The whole block with first byte 127 counts as loopback.
  return (ntohl(addr.s_addr) >> 24) == 127;
}

sockaddr_in makeAddress(in_addr addr, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr = addr;
  out.sin_port = htons(port);
  return out;
}

std::string formatAddress(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

Fd openUdpSocket(in_addr ip, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    throwErrno("socket");
  }
  // Room for bursts of scan packets (blast mode) before the kernel says wait.
  int buffer = 4 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  bindTo(fd.get(), ip, port, "UDP");
  return fd;
}

Fd openTcpListener(in_addr ip, uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    throwErrno("socket");
  }
  // Set before bind, where it takes effect: a restart can then reuse the port while old
  // connections are still in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  bindTo(fd.get(), ip, port, "TCP");
  if (::listen(fd.get(), 8) != 0) {
    throwErrno("listen");
  }
  return fd;
}

// Reports the port the kernel picked when the socket was bound to port 0.
uint16_t localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throwErrno("getsockname");
  }
  return ntohs(addr.sin_port);
}

Fd openWakeFd() {
  Fd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.valid()) {
    throwErrno("eventfd");
  }
  return fd;
}

// Each write adds 1 to the eventfd counter, so signals sent before the loop wakes merge.
void signalWake(int fd) {
  const uint64_t one = 1;
  // A full counter already means "wake up"; nothing to do on failure.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
}

// One read returns the whole count and resets it: after three signals it reads 3 and the
// descriptor is no longer readable. With a count of 0 the non-blocking read fails at once.
void drainWake(int fd) {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof(value));
}

}  // namespace tavi_lidar_sim::detail
