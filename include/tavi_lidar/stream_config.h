#pragma once

#include <tavi_lidar/export.h>
#include <tavi_lidar/types.h>

#include <map>

namespace tavi_lidar {

// The data streams a start request asks for, each with its frequency in hertz.
class TAVI_LIDAR_EXPORT StreamConfig {
 public:
  StreamConfig() = default;

  // Inserts the stream unless it is already present: the first frequency wins.
  void enableStream(const LidarStreamType& type, double frequency);
  void enableIMUStream(double frequency);
  void enablePointCloudStream(double frequency);

  // 0.0 when the stream is not enabled.
  double getStreamFrequency(const LidarStreamType& type) const;
  bool isStreamEnabled(const LidarStreamType& type) const;

 private:
  std::map<LidarStreamType, double> streams_;
};

}  // namespace tavi_lidar
