/*
 * Accumulates the figures of a scan stream and formats them for the status line. Each add()
 * updates the running totals under a mutex, and snapshot() returns a copy under the same mutex, so
 * formatting needs no lock. Losses are inferred: short scans from the angular step, missing
 * revolutions from jumps in the frame id.
 */
#include "stream_figures.h"

#include <cmath>
#include <cstdio>

namespace tavi_cli {
namespace {

// A frame-id step larger than this is a restart of the stream (or a wrap of
// the id through a long stall), not a run of missing revolutions.
constexpr uint16_t kLargestGap = 1000;

}  // namespace

uint64_t pointsPerTurn(double angle_resolution_degrees) {
  // The negated comparison also rejects NaN. Rounding absorbs the division's floating-point error,
  // so a step of 0.1 gives 3600.
  if (!(angle_resolution_degrees > 0.0) || angle_resolution_degrees > 360.0) {
    return 0;
  }
  return static_cast<uint64_t>(std::llround(360.0 / angle_resolution_degrees));
}

void StreamFigures::add(const tavi_lidar::LidarScan& scan, uint16_t frame_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++figures_.revolutions;
  figures_.points += scan.ranges.size();
  figures_.last_points = scan.ranges.size();
  const uint64_t full = pointsPerTurn(scan.angle_resolution);
  if (full != 0 && scan.ranges.size() < full) {
    ++figures_.incomplete;
  }
  if (last_frame_id_) {
    // The cast keeps the subtraction modulo 65536: from 65535 to 1 the step is 2, so one
    // revolution is missing. A repeated id gives 0, and a step back from 5 to 4 gives 65535;
    // neither counts as a gap.
    const auto step = static_cast<uint16_t>(frame_id - *last_frame_id_);
    if (step > 1 && step <= kLargestGap) {
      figures_.missing += step - 1u;
    }
  }
  last_frame_id_ = frame_id;
}

void StreamFigures::add(const tavi_lidar::ScanFrame& frame) {
  // This call takes and releases the mutex itself. It must come before the lock below, because
  // std::mutex is not recursive and would deadlock.
  add(frame.toScan(), frame.frameId());
  std::lock_guard<std::mutex> lock(mutex_);
  figures_.last_acquisition_ns = frame.acquisitionTime().count();
  figures_.last_first_receive_ns = frame.firstPacketReceiveTime().count();
  figures_.last_last_receive_ns = frame.lastPacketReceiveTime().count();
  figures_.last_period_ns = frame.scanPeriod().count();
  figures_.last_time_source = frame.acquisitionTimeSource();
}

StreamSnapshot StreamFigures::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_;
}

std::vector<StatusField> statusFields(const StreamSnapshot& now, double elapsed_s,
                                      double rate_per_s) {
  const auto count = [](unsigned long long value, const char* before, const char* after) {
    return std::string(before) + std::to_string(value) + after;
  };
  char elapsed[32];
  std::snprintf(elapsed, sizeof(elapsed), "%6.1f s", elapsed_s);
  char rate[32];
  std::snprintf(rate, sizeof(rate), "%5.1f rev/s", rate_per_s);
  return {
      {elapsed, 90},
      {rate, 100},
      {count(now.last_points, "", " pts/rev"), 70},
      {count(now.revolutions, "", " revolutions"), 40},
      {count(now.points, "", " points"), 20},
      {count(now.missing, "missing ", ""), 80},
      {count(now.incomplete, "incomplete ", ""), 75},
  };
}

std::string formatStatus(const StreamSnapshot& now, double elapsed_s, double rate_per_s) {
  return joinStatusFields(statusFields(now, elapsed_s, rate_per_s));
}

}  // namespace tavi_cli
