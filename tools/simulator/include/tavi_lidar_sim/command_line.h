#pragma once

// Flags of the tavi-lidar-sim program, parsed into a simulator configuration.

#include <tavi_lidar_sim/lidar_simulator.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavi_lidar_sim {

struct ProgramOptions {
  SimulatorConfig config;
  bool help = false;
  bool version = false;  // --version: print the program's version and exit
  std::chrono::seconds status_interval{5};
  // When set, each time a client switches streaming on, one blast is sent
  // instead of the paced stream.
  std::optional<BlastOptions> blast;
  // --replay: stream the revolutions of this recording instead of the scene
  // (the stream is paced by the recording; see replay/recording_replay.h).
  std::string replay_path;
  bool replay_loop = false;
  double replay_rate = 1.0;  // 2 plays twice as fast
  // --topic: the point-cloud topic to replay; empty: the first one.
  std::string replay_topic;
  // --each-channel: every point-cloud channel of the recording as a lidar
  // of its own, on the ports after the first's (see channel_replay.h).
  bool replay_each_channel = false;
  // --truth-log: each revolution's frame id, counter and first ray's host
  // time (ns since the Unix epoch), one line each, appended to this file.
  std::string truth_log_path;
};

// Throws std::invalid_argument naming the flag for an unknown flag, a missing
// or malformed value, or a non-loopback --ip without --allow-non-loopback.
ProgramOptions parseCommandLine(const std::vector<std::string>& args);

// The --help text: every flag, its default, and the network-safety rule.
std::string usageText();

}  // namespace tavi_lidar_sim
