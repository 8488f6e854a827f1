#pragma once

// A hand-made WebSocket client on a plain socket, for what the published
// client cannot do: send any Host header, offer no subprotocol, and read
// nothing at all after subscribing (a stalled client with a tiny receive
// buffer).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace tavi_test {

class RawWebSocket {
 public:
  // Connects to 127.0.0.1:port; a positive `receive_buffer` is set before the
  // connect, so the advertised window stays that small.
  explicit RawWebSocket(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawWebSocket() { ::close(fd_); }
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Sends the upgrade request; returns the response head (status line and
  // headers) or what came before the peer closed.
  std::string handshake(const std::string& host, const std::string& subprotocol) {
    std::string request =
        "GET / HTTP/1.1\r\nHost: " + host +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!subprotocol.empty()) {
      request += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
    }
    request += "\r\n";
    sendBytes(request);
    std::string head;
    char c = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) != 1) {
        continue;
      }
      if (::recv(fd_, &c, 1, 0) != 1) {
        break;
      }
      head += c;
    }
    return head;
  }

  // A masked ping with `payload` (at most 125 bytes), sent without waiting:
  // false when the socket would block or is gone (`gone` then says which).
  bool sendPingNow(const std::string& payload, bool* gone) {
    std::string frame;
    frame += static_cast<char>(0x89);
    frame += static_cast<char>(0x80 | payload.size());
    const uint8_t mask[4] = {0x9a, 0xbc, 0xde, 0xf0};
    for (uint8_t m : mask) {
      frame += static_cast<char>(m);
    }
    for (size_t i = 0; i < payload.size(); ++i) {
      frame += static_cast<char>(static_cast<uint8_t>(payload[i]) ^ mask[i % 4]);
    }
    const ssize_t sent = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    *gone = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    // A partial frame is finished blocking: the next frame must start clean.
    if (sent > 0 && static_cast<size_t>(sent) < frame.size()) {
      return sendBytes(frame.substr(static_cast<size_t>(sent)));
    }
    return sent == static_cast<ssize_t>(frame.size());
  }

  // Reads what arrives until `text` has been seen, the peer closes or
  // `timeout` passes; returns everything read (frames undecoded: short text
  // frames show their text as is).
  std::string readUntil(const std::string& text, std::chrono::milliseconds timeout) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) != 1) {
        continue;
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        break;
      }
      seen.append(buffer, static_cast<size_t>(n));
    }
    return seen;
  }

  // A masked text frame, as clients must send them.
  bool sendText(const std::string& text) {
    std::string frame;
    frame += static_cast<char>(0x81);
    const size_t n = text.size();
    if (n < 126) {
      frame += static_cast<char>(0x80 | n);
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>((n >> 8) & 0xFF);
      frame += static_cast<char>(n & 0xFF);
    }
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    for (uint8_t m : mask) {
      frame += static_cast<char>(m);
    }
    for (size_t i = 0; i < n; ++i) {
      frame += static_cast<char>(static_cast<uint8_t>(text[i]) ^ mask[i % 4]);
    }
    return sendBytes(frame);
  }

 private:
  bool sendBytes(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tavi_test
