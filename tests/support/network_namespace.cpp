#include "support/network_namespace.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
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

std::string failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

sockaddr ipv4(const char* text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, text, &address.sin_addr);
  sockaddr out{};
  std::memcpy(&out, &address, sizeof(address));
  return out;
}

// In the calling thread: a new namespace, lo up with multicast, and the
// multicast route through lo.
std::string enterNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return failure("unshare(CLONE_NEWNET)");
  }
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
  if (error.empty()) {
    rtentry route{};
    route.rt_dst = ipv4("224.0.0.0");
    route.rt_genmask = ipv4("240.0.0.0");
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    if (::ioctl(fd, SIOCADDRT, &route) != 0) {
      error = failure("route 224.0.0.0/4 via lo");
    }
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string runInNetworkNamespace(const std::function<void()>& body) {
  std::string error;
  std::thread inside([&] {
    error = enterNetworkNamespace();
    if (error.empty()) {
      body();
    }
  });
  inside.join();
  return error;
}

}  // namespace tavi_test
