/*
 * Opens two UDP sockets for mDNS and answers the queries that arrive on one of them through the
 * other. The constructor sets both up and throws std::system_error when one of its own socket
 * calls fails. After that, onReadable drains the receiving socket, lets matchMdnsQuery judge each
 * datagram and sends the bytes from buildMdnsAnswer. Errors while reading or sending don't throw;
 * they show only in the returned counts.
 */
#include "mdns_responder.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <tavi_lidar_sim/mdns_wire.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tavi_lidar_sim::detail {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void setOption(int fd, int level, int name, const void* value, socklen_t size, const char* what) {
  if (::setsockopt(fd, level, name, value, size) != 0) {
    throwErrno(std::string("mDNS ") + what);
  }
}

}  // namespace

MdnsResponder::MdnsResponder(in_addr bind_ip, uint16_t port, bool allow_non_loopback,
                             std::string instance, std::string host)
    : bind_ip_(bind_ip),
      port_(port),
      allow_non_loopback_(allow_non_loopback),
      instance_(std::move(instance)),
      host_(std::move(host)) {
  const in_addr group = parseIpv4(kMdnsGroup);

  receive_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!receive_.valid()) {
    throwErrno("mDNS socket");
  }
  const int on = 1;
  const int off = 0;
  // Must come before bind: it lets this socket share the port with other sockets that set the
  // option too, such as a resolver already running on the host.
  setOption(receive_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on), "SO_REUSEADDR");
  // Only the group this socket joined, not every group of the host.
  setOption(receive_.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off), "IP_MULTICAST_ALL");
  const sockaddr_in local = makeAddress(group, port);
  if (::bind(receive_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    throwErrno("mDNS bind " + formatAddress(local));
  }
  // With port 0 the kernel picks the port, so the number in use is read back; onReadable compares
  // the sender's port with it.
  port_ = localPort(receive_.get());
  ip_mreq membership{};
  membership.imr_multiaddr = group;
  membership.imr_interface = bind_ip;
  setOption(receive_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership),
            "join 224.0.0.251");

  send_ = openUdpSocket(bind_ip, 0);
  setOption(send_.get(), IPPROTO_IP, IP_MULTICAST_IF, &bind_ip, sizeof(bind_ip), "IP_MULTICAST_IF");
  const unsigned char ttl = 255;
  setOption(send_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl), "IP_MULTICAST_TTL");
  // Answers sent to the group also reach listeners on this host. Our own socket hears them too,
  // and matchMdnsQuery drops them because they are responses.
  const unsigned char loop = 1;
  setOption(send_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop), "IP_MULTICAST_LOOP");
}

MdnsResponder::Result MdnsResponder::onReadable(uint16_t service_port) {
  Result result;
  std::vector<uint8_t> buffer(9000);
  // At most 32 datagrams per call, so a burst of queries can't hold the loop thread; the rest stay
  // queued in the socket.
  for (int i = 0; i < 32; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(receive_.get(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    // The socket is non-blocking, so an empty queue ends the loop here, as does a receive error.
    if (n < 0) {
      break;
    }
    // Never answer towards another machine unless allowed to leave loopback.
    if (!allow_non_loopback_ && !isLoopback(from.sin_addr)) {
      continue;
    }
    const MdnsQueryMatch match = matchMdnsQuery(buffer.data(), static_cast<size_t>(n), instance_);
    if (!match.matched) {
      continue;
    }
    ++result.queries;
    const std::vector<uint8_t> answer =
        buildMdnsAnswer(match.id, instance_, host_, service_port, ntohl(bind_ip_.s_addr));
    // Unicast when asked for it or when the asker is not an mDNS responder
    // itself (a one-shot query from another port); else to the group.
    sockaddr_in to = from;
    if (!match.unicast && ntohs(from.sin_port) == port_) {
      to = makeAddress(parseIpv4(kMdnsGroup), port_);
    }
    if (::sendto(send_.get(), answer.data(), answer.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof(to)) >= 0) {
      ++result.answers;
    }
  }
  return result;
}

}  // namespace tavi_lidar_sim::detail
