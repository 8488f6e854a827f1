#pragma once

#include <tavi_lidar_sim/lidar_simulator.h>
#include <tavi_lidar_sim/sim_wire.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "client_link.h"
#include "lidar_state.h"
#include "observations.h"

namespace tavi_lidar_sim::detail {

// Answers the host's requests: applies the faults that withhold, delay,
// corrupt or close (silence, answer limit, handshake requirement, answer
// delay, response faults, close-after), lets the option store execute what
// the lidar hears, and records every request. Loop thread only; made anew by
// each start(), so handshakes do not outlive a restart.
class RequestService {
 public:
  using Clock = std::chrono::steady_clock;

  RequestService(const SimulatorConfig& config, LidarState& state, Observations& observations,
                 ClientLink& link);

  void onRequest(const Request& request, const Peer& peer);
  void onInvalid(RequestError error);
  // Sends the delayed answers that are due.
  void serviceResponses(Clock::time_point now);
  // When the next delayed answer is due, if any.
  std::optional<Clock::time_point> nextDue() const;

 private:
  bool handshaken(const Peer& peer) const;
  void markHandshaken(const Peer& peer);
  bool sendResponse(const Peer& peer, const std::vector<uint8_t>& bytes);

  const SimulatorConfig& config_;
  LidarState& state_;
  Observations& observations_;
  ClientLink& link_;
  std::set<std::pair<uint32_t, uint16_t>> handshaken_udp_;  // address, port
  uint64_t handshaken_connection_ = 0;
  struct Pending {
    Peer peer;
    std::vector<uint8_t> bytes;
  };
  std::multimap<Clock::time_point, Pending> pending_;
};

}  // namespace tavi_lidar_sim::detail
