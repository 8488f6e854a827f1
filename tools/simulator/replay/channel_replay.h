#pragma once

// A recording of several lidars replayed as several lidars: each point-cloud
// channel of the file is served by a simulated lidar of its own, the first on
// the ports of the given configuration and each next one on the ports after
// it (see channelLidarConfig).

#include <tavi_lidar_sim/lidar_simulator.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "recording_replay.h"

namespace tavi_lidar_sim {

// The configuration of the lidar at `index` (from 0): `first` with every
// port that is not 0 moved up by `index` in single-port mode and by
// 4 * `index` in multi-port mode (each lidar takes four ports there). Ports
// left 0 stay 0: each lidar picks a free one. Throws std::invalid_argument
// when a port would pass 65535.
SimulatorConfig channelLidarConfig(const SimulatorConfig& first, size_t index);

// One channel's lidar: its topic, the simulator serving it and the player
// sending its revolutions.
struct ChannelLidar {
  std::string topic;
  std::string description;  // describeReplay() of its channel
  std::unique_ptr<LidarSimulator> simulator;
  std::unique_ptr<ReplayPlayer> player;
};

class ChannelReplay {
 public:
  // Opens every point-cloud channel of `path`, in the file's order: throws
  // ReplayError as RecordingSource does for a file that cannot be replayed,
  // or for a channel with no message, and std::invalid_argument from
  // channelLidarConfig. Nothing is served before start().
  ChannelReplay(const std::string& path, const SimulatorConfig& first, ReplayOptions options);
  ~ChannelReplay();
  ChannelReplay(const ChannelReplay&) = delete;
  ChannelReplay& operator=(const ChannelReplay&) = delete;

  // Starts every simulator, then every player. Throws what a simulator's
  // start() throws (the ones already started are stopped again).
  void start();
  // Stops the players, then the simulators; also done by the destructor.
  void stop();

  const std::vector<ChannelLidar>& lidars() const { return lidars_; }

 private:
  std::vector<ChannelLidar> lidars_;
  std::vector<std::unique_ptr<RecordingSource>> sources_;  // handed to the players at start()
  ReplayOptions options_;
};

}  // namespace tavi_lidar_sim
