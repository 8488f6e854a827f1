/*
 * Gives a test its own end of UDP and TCP links to the code under test. Addresses pass through
 * loopbackAddress, which refuses anything off loopback, and blocking reads and accepts first go
 * through waitReadable, so a silent counterpart costs a timeout rather than a hang. A listener
 * hands each accepted descriptor to a TcpConnection, which owns and closes it. Received takes data
 * from callback threads under a mutex while the test waits for a count, and FakeNetworkConfig
 * answers settings queries from plain fields.
 */
#pragma once

// Peer sockets owned by a test (always on 127.0.0.x), a thread-safe record of
// on-data callbacks and a stand-in for the network settings.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tavi_lidar/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavi_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline sockaddr_in loopbackAddress(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1 || ip.rfind("127.", 0) != 0) {
    throw std::invalid_argument("test sockets stay on 127.0.0.x: " + ip);
  }
  return address;
}

// Asks the kernel which port was assigned, which is how a bind to port 0 learns its real number.
// Returns 0 when fd is not open.
inline uint16_t boundPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// True means the next recv or accept will not block, not that data is there: a hangup or a socket
// error also wakes poll.
inline bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

// A UDP socket of the test bound to `ip` on an ephemeral port.
class UdpPeer {
 public:
  explicit UdpPeer(const std::string& ip = "127.0.0.1") : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address = loopbackAddress(ip, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot bind a UDP peer on " + ip);
    }
    // Lets bursts queue while the test is busy elsewhere. The kernel may grant less, which is
    // accepted.
    int size = 4 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return boundPort(fd_); }

  // The datagram carries this socket's bound port as its source, so an answer sent back to it
  // arrives in receive().
  void sendTo(uint16_t port, const Bytes& bytes, const std::string& ip = "127.0.0.1") const {
    sockaddr_in address = loopbackAddress(ip, port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof(address));
  }

  std::optional<Bytes> receive(std::chrono::milliseconds timeout = 5000ms) const {
    if (!waitReadable(fd_, timeout)) {
      return std::nullopt;
    }
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut. An empty
    // datagram gives an empty vector, distinct from the nullopt of a timeout.
    Bytes bytes(65536);
    const ssize_t size = recv(fd_, bytes.data(), bytes.size(), 0);
    if (size < 0) {
      return std::nullopt;
    }
    bytes.resize(static_cast<size_t>(size));
    return bytes;
  }

 private:
  int fd_;
};

// One accepted TCP connection of the test.
class TcpConnection {
 public:
  // Takes ownership of fd; -1 stands for no connection.
  explicit TcpConnection(int fd) : fd_(fd) {}
  ~TcpConnection() { close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool valid() const { return fd_ >= 0; }
  void write(const Bytes& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the other end into an error return; otherwise SIGPIPE would end the test
      // program.
      const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) {
        return;
      }
      done += static_cast<size_t>(sent);
    }
  }
  // Reads exactly `size` bytes, fewer on timeout or end of stream.
  Bytes read(size_t size, std::chrono::milliseconds timeout = 5000ms) const {
    Bytes bytes;
    // One deadline covers the whole read, so a sender that trickles bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t chunk[4096];
    while (bytes.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The check for zero or less comes first because poll takes a negative timeout as "wait
      // forever".
      if (left.count() <= 0 || !waitReadable(fd_, left)) {
        break;
      }
      // Never asks for more than is missing, so later bytes stay in the socket for the next read.
      // For size 5000, a full first chunk of 4096 leaves a request for 904.
      const ssize_t got = recv(fd_, chunk, std::min(sizeof(chunk), size - bytes.size()), 0);
      if (got <= 0) {
        break;
      }
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      // Makes a second close, such as the destructor's, do nothing; the number may by then belong
      // to another descriptor.
      fd_ = -1;
    }
  }
  // Closes with a reset (RST) instead of an orderly end of stream.
  void reset() {
    if (fd_ >= 0) {
      // Lingering switched on with zero seconds makes close drop unsent data and send the RST.
      const linger abort{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    close();
  }

 private:
  int fd_;
};

// A listening TCP socket of the test on `ip` (127.0.0.x), on an ephemeral
// port or on `port` (which may be one listened on before).
class TcpListener {
 public:
  explicit TcpListener(const std::string& ip = "127.0.0.1", uint16_t port = 0)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = loopbackAddress(ip, port);
    const int reuse = 1;
    if (fd_ >= 0) {
      // Must precede bind to have an effect. It allows a port whose earlier connections still
      // linger in TIME_WAIT.
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, 64) != 0) {
      throw std::runtime_error("cannot listen on " + ip);
    }
  }
  ~TcpListener() { close(); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t port() const { return boundPort(fd_); }
  int fd() const { return fd_; }
  // The pointer is never null: on a timeout or a failed accept it holds a connection whose valid()
  // is false, so check that first.
  std::unique_ptr<TcpConnection> accept(std::chrono::milliseconds timeout = 5000ms) const {
    if (!waitReadable(fd_, timeout)) {
      return std::make_unique<TcpConnection>(-1);
    }
    return std::make_unique<TcpConnection>(::accept(fd_, nullptr, nullptr));
  }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// Records what on-data callbacks received; thread-safe.
class Received {
 public:
  // The function holds a plain pointer to this object, which must outlive whatever keeps the
  // callback.
  std::function<void(const uint8_t*, size_t)> callback() {
    return [this](const uint8_t* data, size_t size) { add(data, size); };
  }
  void add(const uint8_t* data, size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copies the bytes, so the caller's buffer is not needed after add returns.
      items_.emplace_back(data, data + size);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed_.notify_all();
  }
  bool waitForCount(size_t count, std::chrono::milliseconds timeout = 5000ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting too, so data that came earlier counts; more than
    // `count` items also satisfies it.
    return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
  }
  // Returns a copy, which stays stable while callbacks go on adding.
  std::vector<Bytes> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> items_;
};

// Stands in for NetworkConfig where a test needs a channel set that no
// settings loader produces.
struct FakeNetworkConfig {
  tavi_lidar::LidarProtocolType protocol = tavi_lidar::LidarProtocolType::UDP;
  std::string ip = "127.0.0.1";
  bool single_port = false;
  uint16_t port = 0;
  std::map<tavi_lidar::LidarChannelType, uint16_t> ports;
  uint32_t threads = 0;   // 0: a private loop; k: the shared transport of k threads
  uint32_t batch_us = 0;  // the shared transport's receive batching

  tavi_lidar::LidarProtocolType getProtocolType() const { return protocol; }
  std::string getIp() const { return ip; }
  bool isSinglePort() const { return single_port; }
  uint16_t getPort() const { return port; }
  bool hasChannel(tavi_lidar::LidarChannelType type) const { return ports.count(type) != 0; }
  // Throws std::out_of_range for a channel missing from `ports`; ask hasChannel first.
  uint16_t getPort(tavi_lidar::LidarChannelType type) const { return ports.at(type); }
  uint32_t getTransportThreads() const { return threads; }
  uint32_t getReceiveBatchUs() const { return batch_us; }
};

inline Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

}  // namespace tavi_test
