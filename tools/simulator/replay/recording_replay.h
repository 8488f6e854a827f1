#pragma once

// Replay of recordings made by the library's recorder: each foxglove.PointCloud
// message becomes one revolution of the simulator again, sent at the recorded
// timing (or scaled), so a program built on the library sees a recording as
// it would see a live lidar.
//
// Points back to ranges. The simulator's revolution is 3600 points at 0.1
// degree starting at 0 degrees. A point (x, y) in metres goes to index
// round(atan2(y, x) in degrees / 0.1) modulo 3600 (angles below 0 are taken
// + 360 first), range round(hypot(x, y) * 1000 / 2) in the wire's 2 mm units
// (so the millimetre range is even, as every range a lidar sends is; values
// are held to 1 .. 65535 so a return stays a return), intensity
// round(intensity) held to 0 .. 65535. Points with non-finite coordinates are
// skipped; where two points fall on one index the later one wins. Indexes no
// point reaches (the ranges the recorder left out as 0) are sent as 0.
//
// Only the MCAP reading comes from the library; the wire framing stays the
// simulator's own.

#include <tavi_lidar_sim/lidar_simulator.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavi_lidar_sim {

inline constexpr size_t kReplayPoints = 3600;
inline constexpr double kReplayResolutionDeg = 0.1;

struct ReplayPoint {
  float x = 0.0F;  // metres
  float y = 0.0F;
  float intensity = 0.0F;
};

struct RecordedRevolution {
  uint16_t frame_id = 0;  // the message's sequence: the recorded frame id
  uint64_t log_time_ns = 0;
  std::vector<uint16_t> raw_ranges;   // kReplayPoints, wire units (2 mm)
  std::vector<uint16_t> intensities;  // kReplayPoints
};

// Raised for a file that cannot be replayed; the message says why and names
// the file.
class ReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rounding described above, for one revolution.
void pointsToRevolution(const std::vector<ReplayPoint>& points, RecordedRevolution& revolution);

// Every point-cloud message of the file's first foxglove.PointCloud channel,
// in file order. Throws ReplayError for a file that is not MCAP, is
// truncated or damaged, has no point-cloud channel, or has no message on it.
std::vector<RecordedRevolution> loadRecording(const std::string& path);

struct ReplayOptions {
  bool loop = false;
  double rate = 1.0;  // > 0; 2 plays twice as fast
};

// Sends the revolutions through a manually paced simulator while a client
// has streaming switched on: the first at once, each next one after the gap
// between their recorded log times divided by the rate. While streaming is
// off the replay waits where it is and resumes with the next revolution.
// With loop, the replay starts again after one typical gap, frame ids going
// on from the last; without, it ends after the last revolution (the
// simulator keeps answering commands).
//
// Owns one thread, started by start() and joined by stop() or the
// destructor. The simulator must outlive the player.
class ReplayPlayer {
 public:
  ReplayPlayer(LidarSimulator& simulator, std::vector<RecordedRevolution> revolutions,
               ReplayOptions options);
  ~ReplayPlayer();
  ReplayPlayer(const ReplayPlayer&) = delete;
  ReplayPlayer& operator=(const ReplayPlayer&) = delete;

  void start();
  void stop();

  uint64_t sent() const { return sent_.load(); }
  bool finished() const { return finished_.load(); }
  bool waitFinished(std::chrono::milliseconds timeout) const;

 private:
  void run();
  // Sleeps until `until` or stop(); false when stopped.
  bool sleepUntil(std::chrono::steady_clock::time_point until);

  LidarSimulator& simulator_;
  std::vector<RecordedRevolution> revolutions_;
  ReplayOptions options_;

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  bool stopping_ = false;
  // The revolution the hook puts into the next emitted one.
  const RecordedRevolution* pending_ = nullptr;
  uint16_t pending_frame_id_ = 0;

  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tavi_lidar_sim
