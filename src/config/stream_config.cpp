/*
 * Keeps the enabled streams in a map from type to frequency; a stream is enabled exactly when it
 * has an entry.
 */
#include <tavi_lidar/stream_config.h>

namespace tavi_lidar {

void StreamConfig::enableStream(const LidarStreamType& type, double frequency) {
  streams_.emplace(type, frequency);
}

void StreamConfig::enableIMUStream(double frequency) {
  enableStream(LidarStreamType::IMU, frequency);
}

void StreamConfig::enablePointCloudStream(double frequency) {
  enableStream(LidarStreamType::POINT_CLOUD, frequency);
}

// Also gives 0.0 for a stream enabled at 0.0; isStreamEnabled tells the two apart.
double StreamConfig::getStreamFrequency(const LidarStreamType& type) const {
  auto it = streams_.find(type);
  return it == streams_.end() ? 0.0 : it->second;
}

bool StreamConfig::isStreamEnabled(const LidarStreamType& type) const {
  return streams_.count(type) != 0;
}

}  // namespace tavi_lidar
