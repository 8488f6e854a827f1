#pragma once

// The lidars' process: a child with N simulators (tavi_lidar_sim) that
// answer the receivers' commands but send no scan data themselves
// (Pacing::kManual), and the paced sender that streams on their behalf to
// where each simulator would (LidarSimulator::scanClient). The whole
// process is pinned to the sender CPUs, apart from the receivers, so
// getrusage of the receiving process counts the receiving side only.

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "fleet/paced_sender.h"
#include "fleet/send_stamps.h"

namespace fleet {

struct LidarProcessConfig {
  uint32_t lidars = 1;
  double seconds = 3;
  uint32_t sender_threads = 4;
  std::vector<int> sender_cpus;
  uint64_t seed = 1;             // phases, first frame ids and timestamps of the lidars
  int sender_nice = -10;         // the sender threads' nice value, where permitted
  SendStamps* stamps = nullptr;  // MAP_SHARED, made before the fork
};

class LidarProcess {
 public:
  // Forks; returns once every simulator listens.
  explicit LidarProcess(const LidarProcessConfig& config);
  ~LidarProcess();  // stops the simulators and reaps the child
  LidarProcess(const LidarProcess&) = delete;
  LidarProcess& operator=(const LidarProcess&) = delete;

  const std::vector<uint16_t>& ports() const { return ports_; }  // command ports

  // Call once every receiver has asked its lidar to stream. Returns the
  // CLOCK_MONOTONIC time the stream starts; it ends `seconds` later. Exits
  // the benchmark when a lidar was not asked within a bounded while.
  int64_t startStream();
  // Readable once the sender has finished (for a receiver's poll set).
  int resultFd() const { return from_child_; }
  // Blocks until the sender has finished; `per_lidar` receives the
  // revolutions sent whole to each lidar's receiver.
  SenderResult collect(std::vector<uint64_t>& per_lidar);

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::vector<uint16_t> ports_;
};

}  // namespace fleet
