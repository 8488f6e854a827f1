#include "detail/protocol/mdns_wire.h"

#include <string_view>

namespace tavi_lidar::detail {

namespace {

void appendBe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

std::vector<uint8_t> buildMdnsQuery() {
  std::vector<uint8_t> query;
  query.reserve(kMdnsQuerySize);
  appendBe16(query, 0);  // transaction ID
  appendBe16(query, 0);  // flags: standard query
  appendBe16(query, 1);  // QDCOUNT
  appendBe16(query, 0);  // ANCOUNT
  appendBe16(query, 0);  // NSCOUNT
  appendBe16(query, 0);  // ARCOUNT
  // Each dot-separated piece becomes a length byte and its characters.
  std::string_view rest(kMdnsServiceName);
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    query.push_back(static_cast<uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  query.push_back(0);  // end of the name
  appendBe16(query, kMdnsTypePtr);
  appendBe16(query, kMdnsClassInUnicast);
  return query;
}

}  // namespace tavi_lidar::detail
