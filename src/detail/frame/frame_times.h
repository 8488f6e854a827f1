#pragma once

#include <tavi_lidar/types.h>

#include <chrono>

namespace tavi_lidar::detail {

// A frame's host times, in nanoseconds since the Unix epoch (the system
// clock); 0 where unknown.
struct FrameTimes {
  std::chrono::nanoseconds acquisition{0};         // the first ray's
  std::chrono::nanoseconds first_receive{0};       // the first packet's receive time
  std::chrono::nanoseconds last_receive{0};        // the last packet's receive time
  std::chrono::nanoseconds period{0};              // measured time between revolutions
  LidarTimeSource source = LidarTimeSource::HOST;  // what made `acquisition`
};

}  // namespace tavi_lidar::detail
