#include <arpa/inet.h>
#include <tavi_lidar/option_utils.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace tavi_lidar {

uint32_t ipAddrToInt(const std::string& ip) {
  in_addr address{};
  // inet_pton returns 0 for malformed text such as "10.0.0", so success is tested as exactly 1.
  if (inet_pton(AF_INET, ip.c_str(), &address) != 1) {
    throw std::invalid_argument("Invalid IP address");
  }
  uint32_t value = 0;
  std::memcpy(&value, &address.s_addr, sizeof(value));
  return value;
}

std::string intToIpAddr(uint32_t ip) {
  in_addr address{};
  std::memcpy(&address.s_addr, &ip, sizeof(ip));
  std::array<char, INET_ADDRSTRLEN> text{};
  if (inet_ntop(AF_INET, &address, text.data(), text.size()) == nullptr) {
    throw std::runtime_error("Failed to convert IP address");
  }
  return std::string(text.data());
}

}  // namespace tavi_lidar
