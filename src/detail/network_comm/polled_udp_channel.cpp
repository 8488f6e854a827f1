#include "detail/network_comm/polled_udp_channel.h"

#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "detail/network_comm/host_limits.h"

namespace tavi_lidar::detail {

namespace {

// Room for the control messages of one datagram: its receive stamp, with
// space to spare for one the kernel adds unasked.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(timespec)) * 2;

std::atomic<bool> batched_receive{true};
std::atomic<bool> kernel_receive_stamps{true};

// The kernel's software receive stamp among the datagram's control messages;
// 0 when there is none.
int64_t kernelReceiveTime(const msghdr& header) {
  if ((header.msg_flags & MSG_CTRUNC) != 0 && header.msg_controllen == 0) {
    return 0;
  }
  for (const cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
       message = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(message))) {
    if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_TIMESTAMPNS &&
        message->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(message), sizeof(stamp));
      return static_cast<int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
    }
  }
  return 0;
}

}  // namespace

// Room for a batch of the largest datagrams, and the receive requests, each
// aimed at its slice; set up once, so that a receive only resets what the
// kernel wrote.
struct PolledUDPChannel::ReceiveArea {
  std::unique_ptr<char[]> slot =
      std::make_unique_for_overwrite<char[]>(kReceiveBatchDatagrams * kReceiveSlotSize);
  std::array<mmsghdr, kReceiveBatchDatagrams> messages{};
  std::array<iovec, kReceiveBatchDatagrams> vectors{};
  std::array<sockaddr_in, kReceiveBatchDatagrams> sources{};
  // Each datagram's control messages (its receive stamp).
  alignas(cmsghdr) std::array<std::array<char, kControlBytes>, kReceiveBatchDatagrams> controls{};

  ReceiveArea() {
    for (std::size_t i = 0; i < kReceiveBatchDatagrams; ++i) {
      vectors[i].iov_base = slot.get() + i * kReceiveSlotSize;
      vectors[i].iov_len = kReceiveSlotSize;
      msghdr& header = messages[i].msg_hdr;
      header.msg_iov = &vectors[i];
      header.msg_iovlen = 1;
      header.msg_name = &sources[i];
      header.msg_namelen = sizeof(sockaddr_in);
      header.msg_control = controls[i].data();
      header.msg_controllen = kControlBytes;
    }
  }
};

PolledUDPChannel::ReceiveArea& PolledUDPChannel::threadReceiveArea() {
  thread_local ReceiveArea area;
  return area;
}

PolledUDPChannel::PolledUDPChannel(uv_loop_t* loop, const std::string& ip, uint32_t port,
                                   std::size_t pool_first_block, FullBatchCallback on_full_batch)
    : Channel(ip, port, pool_first_block, 0),
      poll_(static_cast<Channel*>(this)),
      on_full_batch_(std::move(on_full_batch)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    throw std::runtime_error(std::string("Cannot create UDP socket: ") + uv_strerror(-errno));
  }
  const int result = poll_.init(uv_poll_init_socket, loop, fd_);
  if (result != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("Cannot create UDP socket: ") + uv_strerror(result));
  }
  attachHandle(&poll_);
  peer_valid_ = port <= UINT16_MAX && uv_ip4_addr(ip.c_str(), static_cast<int>(port), &peer_) == 0;

  sockaddr_in any{};
  uv_ip4_addr("0.0.0.0", 0, &any);
  ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof(any));
  int receive_buffer = kSocketReceiveBufferBytes;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  // Software receive stamps, delivered with each datagram by the read that
  // takes it. Refused (never on Linux): the time of the read stands in.
  if (kernel_receive_stamps.load()) {
    const int stamps = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &stamps, sizeof(stamps));
  }
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    setLocalPort(ntohs(local.sin_port));
  }
  updatePolling();
}

PolledUDPChannel::~PolledUDPChannel() {
  // A loop torn down as a whole closes the poll handle without the channel.
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void PolledUDPChannel::closeHandles(std::function<void()> on_closed) {
  poll_.close([this, on_closed = std::move(on_closed)] {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (on_closed) {
      on_closed();  // may destroy the channel
    }
  });
}

void PolledUDPChannel::updatePolling() {
  if (!poll_.isActive()) {
    return;
  }
  const int events = UV_READABLE | (queued_sends_.empty() ? 0 : UV_WRITABLE);
  uv_poll_start(poll_.get(), events, &PolledUDPChannel::onPoll);
}

void PolledUDPChannel::send(const std::vector<uint8_t>& bytes) {
  if (!poll_.isActive() || !peer_valid_ || bytes.size() > INT_MAX) {
    return;
  }
  if (queued_sends_.empty()) {
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&peer_), sizeof(peer_));
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return;
    }
  }
  if (queued_sends_.size() >= kMaxQueuedSends) {
    return;
  }
  queued_sends_.push_back(bytes);
  updatePolling();
}

void PolledUDPChannel::flushQueuedSends() {
  while (!queued_sends_.empty()) {
    const auto& bytes = queued_sends_.front();
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&peer_), sizeof(peer_));
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    queued_sends_.pop_front();
  }
  updatePolling();
}

void PolledUDPChannel::setBatchedReceive(bool batched) {
  batched_receive.store(batched);
}

void PolledUDPChannel::setKernelReceiveStamps(bool on) {
  kernel_receive_stamps.store(on);
}

void PolledUDPChannel::setOnDataCallback(const DataCallback& callback) {
  storeCallback(callback);
}

void PolledUDPChannel::onPoll(uv_poll_t* handle, int status, int events) {
  auto& channel = UvHandle<uv_poll_t>::ownerOf<PolledUDPChannel>(handle);
  if (status < 0) {
    return;
  }
  if ((events & UV_WRITABLE) != 0) {
    channel.flushQueuedSends();
  }
  if ((events & UV_READABLE) != 0 && channel.poll_.isActive()) {
    channel.receiveBatch();
  }
}

void PolledUDPChannel::receiveBatch() {
  if (area_ == nullptr) {
    area_ = &threadReceiveArea();
  }
  auto& messages = area_->messages;
  const auto& vectors = area_->vectors;
  const auto& sources = area_->sources;
  const std::size_t batch =
      batched_receive.load(std::memory_order_relaxed) ? kReceiveBatchDatagrams : std::size_t{1};
  int count = 0;
  do {
    count =
        ::recvmmsg(fd_, messages.data(), static_cast<unsigned int>(batch), MSG_DONTWAIT, nullptr);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) {
    return;  // nothing waiting, or an error: ignored as by UDPChannel
  }
  const auto received = static_cast<std::size_t>(count);
  int64_t read_time = 0;  // taken once, only for datagrams without a stamp
  for (std::size_t i = 0; i < received && isOpen(); ++i) {
    const msghdr& header = messages[i].msg_hdr;
    // A datagram larger than its slice is cut off; it is dropped whole.
    if ((header.msg_flags & MSG_TRUNC) != 0 || header.msg_namelen < sizeof(sockaddr_in) ||
        sources[i].sin_family != AF_INET || !peer_valid_ ||
        sources[i].sin_addr.s_addr != peer_.sin_addr.s_addr) {
      continue;
    }
    int64_t receive_ns = kernelReceiveTime(header);
    if (receive_ns == 0) {
      if (read_time == 0) {
        read_time = realtimeNow();
      }
      receive_ns = read_time;
    }
    deliver(static_cast<const char*>(vectors[i].iov_base), messages[i].msg_len, receive_ns);
  }
  // The kernel wrote the sources' and the control messages' lengths (of the
  // datagrams received, and at most the request it stopped at); the next
  // receive, of any channel of this thread, needs them whole again.
  for (std::size_t i = 0; i < std::min(received + 1, kReceiveBatchDatagrams); ++i) {
    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    messages[i].msg_hdr.msg_controllen = kControlBytes;
  }
  if (received == kReceiveBatchDatagrams && on_full_batch_) {
    on_full_batch_();
  }
}

}  // namespace tavi_lidar::detail
