/*
 * Asks the system for its interface address list and returns the IPv4 entries as text, freeing the
 * list once the strings are copied out.
 */
#include "detail/discovery/ipv4_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "detail/logger/plain_lines.h"

namespace tavi_lidar {

std::vector<std::string> getAllIPv4AddressesLinux() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    if (detail::plainLinesAsRecords()) {
      TAVI_PLAIN_LINE(spdlog::level::err, ERR, std::string("getifaddrs: ") + std::strerror(errno));
    } else {
      std::perror("getifaddrs");
    }
    return addresses;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

}  // namespace tavi_lidar
