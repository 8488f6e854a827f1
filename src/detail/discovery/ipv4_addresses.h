#pragma once

#include <string>
#include <vector>

namespace tavi_lidar {

// Every IPv4 address of the host's interfaces as dotted-decimal text, in the
// order the system lists them: loopback and interfaces that are down
// included, each address of an interface with several. Empty when the list
// cannot be read (the system error is printed with the prefix "getifaddrs").
std::vector<std::string> getAllIPv4AddressesLinux();

}  // namespace tavi_lidar
