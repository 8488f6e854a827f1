#pragma once

// The simulator's side of discovery: recognising a query for the lidar
// service and building the answer. Standard DNS message layout, big-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavi_lidar_sim {

inline constexpr char kMdnsServiceName[] = "_kivora_udp.local";
inline constexpr char kMdnsGroup[] = "224.0.0.251";
inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr uint32_t kMdnsTtlSeconds = 120;

struct MdnsQueryMatch {
  bool matched = false;  // a question for the service (PTR/ANY) or the instance (SRV/ANY)
  bool unicast = false;  // a matching question had the unicast-response (QU) bit set
  uint16_t id = 0;
};

// Examines one datagram. Responses (QR bit) never match. Names may use
// compression pointers to earlier offsets (at most 16 followed); nothing
// outside the datagram is read. Names compare case-insensitively.
MdnsQueryMatch matchMdnsQuery(const uint8_t* data, size_t size, const std::string& instance_label);

// The answer: header (id, flags 84 00, QDCOUNT 0, ANCOUNT 2, NSCOUNT 0,
// ARCOUNT 1); PTR "_kivora_udp.local" -> "<instance>._kivora_udp.local";
// SRV "<instance>._kivora_udp.local" (class IN with cache-flush, priority 0,
// weight 0, port, target "<host>.local"); additional A "<host>.local" ->
// the address. Names are written out in full (no compression). TTL 120 s.
// `ipv4` holds the address in host order (127.0.0.1 = 0x7F000001).
std::vector<uint8_t> buildMdnsAnswer(uint16_t id, const std::string& instance_label,
                                     const std::string& host_label, uint16_t port, uint32_t ipv4);

// A DNS label from free text: at most 63 bytes, dots replaced, never empty.
std::string mdnsLabel(const std::string& text);

}  // namespace tavi_lidar_sim
