#pragma once

#include <cstdint>
#include <string>

#include "socket_util.h"

namespace tavi_lidar_sim::detail {

// Answers mDNS queries for the lidar service. Receives on the group address
// itself (224.0.0.251, so unicast datagrams to the mDNS port still reach the
// host's own resolver socket) joined on the bind address's interface only,
// and sends from the bind address so the answer's source is the lidar's
// address. Loop thread only.
class MdnsResponder {
 public:
  MdnsResponder(in_addr bind_ip, uint16_t port, bool allow_non_loopback, std::string instance,
                std::string host);

  int fd() const { return receive_.get(); }
  uint16_t port() const { return port_; }

  struct Result {
    uint64_t queries = 0;
    uint64_t answers = 0;
  };
  // Reads what is pending and answers matching queries with `service_port`.
  Result onReadable(uint16_t service_port);

 private:
  Fd receive_;
  Fd send_;
  in_addr bind_ip_{};
  uint16_t port_ = 0;
  bool allow_non_loopback_ = false;
  std::string instance_;
  std::string host_;
};

}  // namespace tavi_lidar_sim::detail
