#pragma once

#include <tavi_lidar_sim/lidar_simulator.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "client_link.h"
#include "lidar_state.h"
#include "observations.h"
#include "revolution_builder.h"

namespace tavi_lidar_sim::detail {

// Sends the scan stream. While streaming is on (real-time pacing) one
// revolution starts every 60 / rpm seconds with its packets spread evenly
// over it, or, in the concatenating TCP write modes, sent whole at its start;
// a stall of more than a revolution restarts the schedule instead of
// bursting. A blast replaces the paced stream while it runs. Loop thread
// only; made anew by each start().
class StreamScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  StreamScheduler(const SimulatorConfig& config, LidarState& state, Observations& observations,
                  ClientLink& link, RevolutionBuilder& builder, Clock::time_point start_time);

  // Sends what is due.
  void service(Clock::time_point now);
  // The earlier of `deadline` and when something is next due.
  Clock::time_point nextDeadline(Clock::time_point now, Clock::time_point deadline) const;
  // When the next paced scan packet is due, while a revolution is in flight
  // and streaming goes on to a client.
  std::optional<Clock::time_point> nextPacketDue() const;

  // One whole revolution now, whatever streaming and pacing say; false
  // without a client.
  bool emitRevolution();
  bool startBlast(const BlastOptions& options);  // false without a client
  void stopBlast();

 private:
  // Streaming on, paced in real time, the motor turning and a client to send to.
  bool pacedStreamGoesOn() const;
  void serviceBlast(Clock::time_point now);
  Clock::time_point blastDue() const;
  void sendRevolutionNow(Clock::time_point t0);
  ScanBatch build(Clock::time_point t0);
  void sendPacket(const OutgoingPacket& packet, bool completes_revolution);
  void sendConcatenated(const ScanBatch& batch);
  void abandonFlight();

  const SimulatorConfig& config_;
  LidarState& state_;
  Observations& observations_;
  ClientLink& link_;
  RevolutionBuilder& builder_;
  const Clock::time_point start_time_;

  uint64_t seen_generation_ = 0;
  // The paced revolution being sent packet by packet.
  std::vector<OutgoingPacket> flight_;
  size_t flight_next_ = 0;
  Clock::time_point flight_start_;
  Clock::duration flight_step_{};
  Clock::time_point next_revolution_;

  bool blasting_ = false;
  BlastOptions blast_;
  uint64_t blast_sent_ = 0;
  Clock::time_point blast_start_;
  Clock::time_point blast_deadline_;
};

}  // namespace tavi_lidar_sim::detail
