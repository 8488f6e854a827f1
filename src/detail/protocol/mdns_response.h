#pragma once

// Reading the lidar service's SRV answers out of an mDNS response.
//
// Only QDCOUNT and ANCOUNT of the header are used. The questions are skipped
// (their names are read, bounded by the name window, and not compared against
// the datagram's length); the answers are walked record by record, and every
// SRV record whose owner name contains kMdnsServiceLabel yields its port.
// Authority and additional records are not read. A datagram longer than
// kMdnsNameWindow bytes is examined up to that size. The names read, the
// questions' included, share one MdnsNameBudget.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavi_lidar::detail {

enum class MdnsResponseStatus {
  OK,
  TOO_SHORT,         // less than a header
  ANSWER_TRUNCATED,  // an answer's fixed fields run past the end
  RDATA_PAST_END,    // an answer's data runs past the end
  SRV_TOO_SHORT,     // a lidar-service SRV record with less than 6 bytes of data
  NAMES_TOO_LONG,    // a name longer than DNS allows, or names expanding past the
                     // datagram's budget (see mdns_name.h)
};

// Calls `on_port` with each lidar-service SRV port, in record order, until
// the datagram ends or a malformed record stops the walk; ports found before
// the fault have been reported.
MdnsResponseStatus readMdnsServicePorts(const uint8_t* data, size_t length,
                                        const std::function<void(uint16_t port)>& on_port);

// The one-line message for a status; nullptr for OK.
const char* mdnsResponseMessage(MdnsResponseStatus status);

}  // namespace tavi_lidar::detail
