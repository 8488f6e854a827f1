#pragma once

// The simulator tests' own end of the wire: plain sockets on 127.0.0.1, no
// library code; the requests they send and the answers of a simulator at its
// defaults, byte by byte; and a simulator on TCP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sim_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline const Bytes kGetScanSpeed = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x05,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x99};
inline const Bytes kScanSpeed900 = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x05,
                                    0x00, 0x00, 0x00, 0x00, 0x03, 0x84, 0xD9};
inline const Bytes kGetWorkMode = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x08,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBD};
inline const Bytes kWorkMode1 = {0x01, 0xFE, 0x01, 0x00, 0x04, 0x02, 0x08,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xF0};

inline uint16_t be16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
}
inline uint32_t be32(const Bytes& b, size_t at) {
  return (static_cast<uint32_t>(be16(b, at)) << 16) | be16(b, at + 2);
}
inline bool isScan(const Bytes& b) {
  return b.size() >= 2 && b[0] == 'T' && b[1] == 'Q';
}
inline bool isResponse(const Bytes& b) {
  return b.size() >= 2 && b[0] == 0x01 && b[1] == 0xFE;
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

class UdpPeer {
 public:
  UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int buffer = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    const sockaddr_in local = loopback(0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      throw std::runtime_error("bind test socket");
    }
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  uint16_t localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }
  UdpPeer& operator=(const UdpPeer&) = delete;

  void send(uint16_t port, const Bytes& bytes) const {
    const sockaddr_in to = loopback(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
  }

  // The next datagram, or nothing within `timeout`.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = 2000ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
      return std::nullopt;
    }
    Bytes buffer(70000);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  // The next `count` datagrams; fewer when the stream dries up.
  std::vector<Bytes> receiveMany(size_t count, std::chrono::milliseconds timeout = 2000ms) const {
    std::vector<Bytes> out;
    while (out.size() < count) {
      auto d = receive(timeout);
      if (!d) {
        break;
      }
      out.push_back(std::move(*d));
    }
    return out;
  }

  // Sends a request and returns the next datagram (the answer, when the
  // simulator is not streaming).
  std::optional<Bytes> exchange(uint16_t port, const Bytes& request) const {
    send(port, request);
    return receive();
  }

 private:
  int fd_;
};

class TcpPeer {
 public:
  explicit TcpPeer(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in to = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      throw std::runtime_error("connect test socket");
    }
  }
  ~TcpPeer() { ::close(fd_); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  void send(const Bytes& bytes) const { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Exactly `count` bytes of the stream, or what came before it ended or
  // went quiet for `timeout`.
  Bytes read(size_t count, std::chrono::milliseconds timeout = 2000ms) {
    Bytes out;
    while (out.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        break;
      }
      uint8_t buffer[4096];
      const size_t want = std::min(sizeof(buffer), count - out.size());
      const ssize_t n = ::recv(fd_, buffer, want, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  // True when the simulator closed the connection within `timeout`.
  bool waitForClose(std::chrono::milliseconds timeout = 2000ms) {
    while (!closed_) {
      if (read(1, timeout).empty() && !closed_) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  bool closed_ = false;
};

// A simulator speaking TCP, started: `config` as given but for the
// transport. Connect with TcpPeer(sim.port()).
class TcpSimulator : public tavi_lidar_sim::LidarSimulator {
 public:
  explicit TcpSimulator(tavi_lidar_sim::SimulatorConfig config = {})
      : LidarSimulator(overTcp(std::move(config))) {
    start();
  }

 private:
  static tavi_lidar_sim::SimulatorConfig overTcp(tavi_lidar_sim::SimulatorConfig config) {
    config.transport = tavi_lidar_sim::Transport::kTcp;
    return config;
  }
};

}  // namespace sim_test
