#pragma once

#include <tavi_lidar/export.h>

#include <cstdint>
#include <string>

namespace tavi_lidar {

// Dotted IPv4 text to a value holding the four bytes in network order as they
// lie in memory (the first octet at the lowest address): on x86-64,
// "192.168.1.100" is 0x6401A8C0. Throws std::invalid_argument ("Invalid IP
// address") for anything that is not four decimal parts from 0 to 255.
TAVI_LIDAR_EXPORT uint32_t ipAddrToInt(const std::string& ip);

// The reverse of ipAddrToInt. Throws std::runtime_error ("Failed to convert
// IP address") if formatting fails.
TAVI_LIDAR_EXPORT std::string intToIpAddr(uint32_t ip);

}  // namespace tavi_lidar
