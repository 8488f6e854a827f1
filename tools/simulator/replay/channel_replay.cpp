/*
 * Serves each point-cloud channel of a recording from its own simulator, on ports moved up from
 * the first lidar's. The constructor opens one source per channel and builds the simulators;
 * start() runs all simulators before it hands the sources to the players, and stop() goes the
 * other way round.
 */
#include "channel_replay.h"

#include <stdexcept>

namespace tavi_lidar_sim {

namespace {

uint16_t movedPort(uint16_t port, size_t offset) {
  if (port == 0) {
    return 0;
  }
  // Compares with the room left above the port, so the sum cannot overflow: port 65530 accepts an
  // offset of 5 and refuses 6.
  if (offset > 65535U - port) {
    throw std::invalid_argument("port " + std::to_string(port) + " + " + std::to_string(offset) +
                                " is past 65535: too many channels for these ports");
  }
  return static_cast<uint16_t>(port + offset);
}

}  // namespace

SimulatorConfig channelLidarConfig(const SimulatorConfig& first, size_t index) {
  SimulatorConfig config = first;
  const size_t offset = index * (first.multi_port ? 4U : 1U);
  config.port = movedPort(first.port, offset);
  config.command_port = movedPort(first.command_port, offset);
  config.point_cloud_port = movedPort(first.point_cloud_port, offset);
  config.imu_port = movedPort(first.imu_port, offset);
  config.log_port = movedPort(first.log_port, offset);
  return config;
}

ChannelReplay::ChannelReplay(const std::string& path, const SimulatorConfig& first,
                             ReplayOptions options)
    : options_(options) {
  // The first source opens the file and lists its channels; each channel
  // then gets a source of its own (a reader keeps one position).
  auto listing = std::make_unique<RecordingSource>(path, "");
  std::vector<std::string> topics;
  for (const auto& channel : listing->reader().channels()) {
    if (channel.is_point_cloud) {
      topics.push_back(channel.topic);
    }
  }
  for (size_t i = 0; i < topics.size(); ++i) {
    // Reuses the listing source for the first channel. The test of i comes first, so listing is
    // not dereferenced once moved from.
    auto source = i == 0 && topics[i] == listing->channel().topic
                      ? std::move(listing)
                      : std::make_unique<RecordingSource>(path, topics[i]);
    ChannelLidar lidar;
    lidar.topic = topics[i];
    lidar.description = describeReplay(*source, true);
    lidar.simulator = std::make_unique<LidarSimulator>(channelLidarConfig(first, i));
    lidars_.push_back(std::move(lidar));
    sources_.push_back(std::move(source));
  }
}

ChannelReplay::~ChannelReplay() {
  stop();
}

void ChannelReplay::start() {
  try {
    for (auto& lidar : lidars_) {
      lidar.simulator->start();
    }
  } catch (...) {
    stop();
    throw;
  }
  for (size_t i = 0; i < lidars_.size(); ++i) {
    // A source is moved into its player once; a later start() finds the player and restarts it.
    if (!lidars_[i].player && sources_[i]) {
      lidars_[i].player =
          std::make_unique<ReplayPlayer>(*lidars_[i].simulator, std::move(sources_[i]), options_);
    }
    lidars_[i].player->start();
  }
}

void ChannelReplay::stop() {
  for (auto& lidar : lidars_) {
    if (lidar.player) {
      lidar.player->stop();
    }
  }
  for (auto& lidar : lidars_) {
    lidar.simulator->stop();
  }
}

}  // namespace tavi_lidar_sim
