#pragma once

// Running figures of a scan stream: revolutions, points, revolutions missing
// (gaps in the frame ids) and incomplete revolutions (fewer points than a
// full turn).

#include <tavi_lidar/frame.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "status_fields.h"

namespace tavi_cli {

struct StreamSnapshot {
  uint64_t revolutions = 0;
  uint64_t points = 0;
  uint64_t missing = 0;     // revolutions never seen: frame-id gaps
  uint64_t incomplete = 0;  // revolutions with fewer points than a full turn
  uint64_t last_points = 0;
  // The last revolution's host times (ns since the Unix epoch; 0: none).
  int64_t last_acquisition_ns = 0;
  int64_t last_first_receive_ns = 0;
  int64_t last_last_receive_ns = 0;
  int64_t last_period_ns = 0;
  tavi_lidar::LidarTimeSource last_time_source = tavi_lidar::LidarTimeSource::HOST;
};

// Fed from the device's transport thread, read from the host thread.
class StreamFigures {
 public:
  void add(const tavi_lidar::LidarScan& scan, uint16_t frame_id);
  // The same, keeping the frame's host times.
  void add(const tavi_lidar::ScanFrame& frame);
  StreamSnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  StreamSnapshot figures_;
  std::optional<uint16_t> last_frame_id_;
};

// Points in a full turn at this angular step; 0 when the step is unusable.
uint64_t pointsPerTurn(double angle_resolution_degrees);

// "12.0 s  15.0 rev/s  3600 pts/rev  180 revolutions  648000 points  missing 0  incomplete 0"
std::string formatStatus(const StreamSnapshot& now, double elapsed_s, double rate_per_s);
// The same figures as fields of a status line, ranked: the rate, losses and
// elapsed time stay longest on a narrow terminal, the running totals go first.
std::vector<StatusField> statusFields(const StreamSnapshot& now, double elapsed_s,
                                      double rate_per_s);

}  // namespace tavi_cli
