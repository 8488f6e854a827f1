/*
 * Runs a test body on a thread that has left the host's network for a new, empty namespace. Both
 * public functions go through runInside, which optionally brings lo up and then adds a multicast
 * route over a netlink socket. Each step reports failure as text and an empty string means
 * success, so the body runs only when the whole setup worked.
 */
#include "support/network_namespace.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tavi_test {

namespace {

// Reads errno, so call it straight after the failing call, before close() or anything else can
// overwrite it.
std::string failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Adds 224.0.0.0/4 through lo with 127.0.0.1 as the source address (without
// it the kernel would send from 0.0.0.0, lo's address being host-scoped).
std::string addMulticastRoute() {
  struct Request {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_NEWROUTE;
  // NLM_F_ACK makes the kernel answer on success too, so the recv below has something to read.
  // NLM_F_EXCL turns an existing route into an error.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = 4;
  request.route.rtm_table = RT_TABLE_MAIN;
  request.route.rtm_protocol = RTPROT_BOOT;
  request.route.rtm_scope = RT_SCOPE_LINK;
  request.route.rtm_type = RTN_UNICAST;
  // Appends one attribute at the aligned end of the message and moves nlmsg_len past it. The
  // length starts at 28 (16 for the header, 12 for rtmsg), and the three 4-byte values take 8
  // bytes each: 36, 44, 52. That uses 24 of the 64 attribute bytes; nothing here checks the limit.
  auto add = [&](unsigned short type, const void* data, size_t size) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len =
        NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  };
  in_addr group{};
  inet_pton(AF_INET, "224.0.0.0", &group);
  in_addr source{};
  inet_pton(AF_INET, "127.0.0.1", &source);
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  add(RTA_DST, &group, sizeof(group));
  add(RTA_PREFSRC, &source, sizeof(source));
  add(RTA_OIF, &lo, sizeof(lo));

  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    return failure("netlink socket");
  }
  std::string error;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    error = failure("netlink send");
  } else {
    char reply[512];
    const ssize_t n = ::recv(fd, reply, sizeof(reply), 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    // An acknowledgement is also an NLMSG_ERROR message, with error 0. The length check comes
    // first so that the error field is read only if it arrived.
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) ||
        header->nlmsg_type != NLMSG_ERROR) {
      error = "route 224.0.0.0/4 via lo: no acknowledgement";
    } else if (const int code =
                   reinterpret_cast<const nlmsgerr*>(reinterpret_cast<const char*>(header) +
                                                     NLMSG_ALIGN(sizeof(nlmsghdr)))
                       ->error;
               code != 0) {
      // The kernel sends a negated errno: -17 becomes 17, which failure() turns into "File
      // exists".
      errno = -code;
      error = failure("route 224.0.0.0/4 via lo");
    }
  }
  ::close(fd);
  return error;
}

// In the calling thread's fresh namespace: lo up with multicast, and the
// multicast route through lo.
std::string setUpLoopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return failure("socket");
  }
  std::string error;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST;
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
    error = failure("bring lo up");
  }
  ::close(fd);
  return error.empty() ? addMulticastRoute() : error;
}

std::string runInside(bool loopback_up, const std::function<void()>& body) {
  std::string error;
  // unshare moves only the calling thread, so the caller keeps its own network. An exception that
  // leaves body would end the program, as it can't cross the thread.
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      error = failure("unshare(CLONE_NEWNET)");
    } else if (loopback_up) {
      error = setUpLoopback();
    }
    if (error.empty()) {
      body();
    }
  });
  inside.join();
  return error;
}

}  // namespace

std::string runInNetworkNamespace(const std::function<void()>& body) {
  return runInside(true, body);
}

std::string runInBareNetworkNamespace(const std::function<void()>& body) {
  return runInside(false, body);
}

}  // namespace tavi_test
