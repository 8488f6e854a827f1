#pragma once

#include <poll.h>
#include <tavi_lidar_sim/lidar_simulator.h>
#include <tavi_lidar_sim/sim_wire.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "socket_util.h"

namespace tavi_lidar_sim::detail {

// Where a request came from, and so where its answer goes.
struct Peer {
  sockaddr_in address{};
  uint64_t connection = 0;  // TCP: id of the command connection; UDP: 0
};

// The simulator's sockets towards the host: one port, or the command,
// point-cloud, IMU and log ports; UDP sockets or TCP listeners with one
// connection each. Splits what arrives on the command port into requests,
// remembers the client and queues what goes out. Loop thread only.
class ClientLink {
 public:
  struct Events {
    std::function<void(const Request&, const Peer&)> request;
    std::function<void(RequestError)> invalid;
    std::function<void()> other_port;
    std::function<void()> accepted;
    std::function<void()> closing;      // the simulator is about to close a connection
    std::function<void()> send_failed;  // a send failed other than by a full buffer
    // +1 just before a TCP write of scan data, -1 when it wrote nothing.
    std::function<void(int)> scan_write;
  };

  // `events` are called on the loop thread, during handlePoll and sends.
  ClientLink(const SimulatorConfig& config, in_addr ip, Events events);

  SimulatorPorts ports() const;

  void addPollFds(std::vector<pollfd>& fds);  // appends; remembers where
  void handlePoll(const std::vector<pollfd>& fds);

  // Answers go to the request's peer; data to the current client. Droppable
  // packets (scan data, junk) are refused when the client's queue is full.
  bool sendTo(const Peer& peer, const std::vector<uint8_t>& bytes, bool droppable);
  bool sendToClient(const std::vector<uint8_t>& bytes, bool droppable);
  // Scan data (droppable) to the current client. TCP: written in writes of
  // at most `max_write` bytes (0: as much as the socket takes), none of them
  // running into what was queued before or after.
  bool sendScanToClient(const std::vector<uint8_t>& bytes, size_t max_write);
  bool hasClient() const;
  // UDP: the current client; empty over TCP or before the first request.
  std::optional<sockaddr_in> udpClient() const;
  bool outputIdle() const;
  // TCP: closes the command connection; UDP: forgets the client.
  bool dropClient();

 private:
  enum class Role { kCommand, kPointCloud, kImu, kLog };
  // A stretch of queued TCP output that gets writes of its own.
  struct TxRun {
    size_t size = 0;
    size_t written = 0;
    size_t max_write = 0;  // 0: unlimited
    bool scan = false;
  };
  struct Endpoint {
    Role role = Role::kCommand;
    Fd socket;  // UDP socket or TCP listener
    uint16_t port = 0;
    Fd connection;  // TCP
    uint64_t connection_id = 0;
    sockaddr_in connection_peer{};
    std::vector<uint8_t> rx;
    std::vector<uint8_t> tx;  // pending output from tx_offset on
    size_t tx_offset = 0;
    std::deque<TxRun> tx_runs;       // cover tx from tx_offset on, in order
    size_t socket_index = SIZE_MAX;  // in the poll set of this round
    size_t connection_index = SIZE_MAX;
  };
  struct Datagram {
    sockaddr_in to{};
    std::vector<uint8_t> bytes;
  };

  Endpoint& command() { return endpoints_.front(); }
  const Endpoint& command() const { return endpoints_.front(); }
  void open(Role role, in_addr ip, uint16_t port);
  void receiveUdp(Endpoint& ep);
  void acceptTcp(Endpoint& ep);
  void receiveTcp(Endpoint& ep);
  void splitStream(Endpoint& ep);
  void flushUdp();
  void flushTcp(Endpoint& ep);
  void closeConnection(Endpoint& ep);
  static void forgetConnection(Endpoint& ep);
  bool queueUdp(const sockaddr_in& to, const std::vector<uint8_t>& bytes, bool droppable);
  bool queueTcp(const std::vector<uint8_t>& bytes, bool droppable, size_t max_write = 0,
                bool scan = false);

  bool tcp_ = false;
  std::vector<Endpoint> endpoints_;  // the command endpoint first
  bool has_udp_client_ = false;
  sockaddr_in udp_client_{};
  std::deque<Datagram> udp_tx_;
  uint64_t next_connection_id_ = 1;
  Events events_;
  std::vector<uint8_t> buffer_;
};

}  // namespace tavi_lidar_sim::detail
