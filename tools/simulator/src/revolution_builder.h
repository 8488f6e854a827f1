#pragma once

#include <tavi_lidar_sim/lidar_simulator.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "lidar_state.h"
#include "scan_sequence.h"
#include "scene.h"

namespace tavi_lidar_sim::detail {

// The packets of one revolution, faults applied, and how they go into a TCP
// stream.
struct ScanBatch {
  std::vector<OutgoingPacket> packets;
  uint64_t dropped = 0;      // packets the drop fault took out
  bool concatenate = false;  // TCP: all packets in one run of writes
  size_t max_write = 0;      // concatenated: bytes per write (0: as many as fit)
};

// Builds revolutions: the scene renders the ranges, the state gives the
// frame id, start block, block count, rpm, hook, observer and faults; the
// packets are encoded and the scan faults applied. Loop thread only. The
// scene's sequence and the fault sequencer run on for the simulator's life.
class RevolutionBuilder {
 public:
  explicit RevolutionBuilder(Transport transport) : transport_(transport) {}

  // The revolution that starts `since_start` into the run, at host time
  // `first_ray_ns` (ns since the Unix epoch); `clock` makes its counter.
  ScanBatch build(LidarState& state, std::chrono::steady_clock::duration since_start,
                  int64_t first_ray_ns = 0, const ClockConfig& clock = {});

 private:
  const Transport transport_;
  Scene scene_;
  ScanFaultSequencer sequencer_;
  uint64_t sequence_ = 0;
};

}  // namespace tavi_lidar_sim::detail
