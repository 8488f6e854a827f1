#pragma once

// Thin RAII and helpers over POSIX sockets; errors become std::system_error.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace tavi_lidar_sim::detail {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Parses dotted IPv4 text; throws std::invalid_argument when it is not one.
in_addr parseIpv4(const std::string& ip);
bool isLoopback(in_addr addr);
sockaddr_in makeAddress(in_addr addr, uint16_t port);
std::string formatAddress(const sockaddr_in& addr);

// Non-blocking, close-on-exec sockets bound to ip:port (0 picks a port).
Fd openUdpSocket(in_addr ip, uint16_t port);
Fd openTcpListener(in_addr ip, uint16_t port);
uint16_t localPort(int fd);

// An eventfd that wakes the loop from other threads.
Fd openWakeFd();
void signalWake(int fd);
void drainWake(int fd);

}  // namespace tavi_lidar_sim::detail
