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
// A ROS 2 LaserScan recording (sensor_msgs/msg/LaserScan in CDR) is replayed
// from its ranges, not its points: each of the 3600 indexes, at angle
// index * 0.1 degree, takes the range of the scan's nearest beam (beam i at
// angle_min + i * angle_increment, either direction of increment, angles
// taken modulo 360 degrees) when that beam lies within half an increment
// of it; indexes outside the scan's field of view are sent as 0, as are
// beams that are no returns (not finite, or outside [range_min,
// range_max]). So a scan coarser than 0.1 degree fills each index by its
// nearest beam, and a finer one is sampled at the grid's angles. Ranges and
// intensities are rounded to the wire as above. Its revolutions are
// numbered 1, 2, ... in file order (ROS 2's recorder gives messages no frame
// numbering of their own: their sequence is often 0).
//
// Only the MCAP reading comes from the library (its public RecordingReader);
// the wire framing stays the simulator's own. Revolutions are read from the
// file as they are sent, so a replay holds one decoded message and one
// revolution whatever the size of the recording.

#include <tavi_lidar/recording_reader.h>
#include <tavi_lidar_sim/lidar_simulator.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
void cloudToRevolution(const std::vector<tavi_lidar::RecordingPoint>& points,
                       RecordedRevolution& revolution);
// The nearest-beam resampling described above, for one scan.
void laserScanToRevolution(const tavi_lidar::RecordedLaserScan& scan,
                           RecordedRevolution& revolution);

// Revolutions for a player, one at a time. Used by the player's thread only.
class RevolutionSource {
 public:
  virtual ~RevolutionSource() = default;
  // The next revolution; false at the end. Throws ReplayError when the
  // rest cannot be read.
  virtual bool next(RecordedRevolution& revolution) = 0;
  // Starts again from the first revolution.
  virtual void rewind() = 0;
};

// The revolutions of a list (tests, generated replays).
class ListSource : public RevolutionSource {
 public:
  explicit ListSource(std::vector<RecordedRevolution> revolutions)
      : revolutions_(std::move(revolutions)) {}
  bool next(RecordedRevolution& revolution) override;
  void rewind() override { next_ = 0; }

 private:
  std::vector<RecordedRevolution> revolutions_;
  size_t next_ = 0;
};

// The messages of one point-cloud channel of a recording, read as they are
// replayed. Opening reads the first message, so that a file that cannot be
// replayed is refused at once: ReplayError for a file that is not a regular
// file (a FIFO, /dev/zero: refused before reading), not MCAP, damaged in its
// first chunk, or using what the reader does not support, and for one with
// no point-cloud channel (on `topic`, when given) or no message on it. An
// unfinished recording is replayed up to its last finished chunk (the
// reader logs one warning saying so).
class RecordingSource : public RevolutionSource {
 public:
  RecordingSource(const std::string& path, const std::string& topic);

  const tavi_lidar::RecordingChannel& channel() const { return channel_; }
  // How many point-cloud channels the file holds (the default takes the
  // first of them).
  size_t pointCloudChannels() const { return point_cloud_channels_; }
  const tavi_lidar::RecordingReader& reader() const { return reader_; }

  bool next(RecordedRevolution& revolution) override;
  void rewind() override;

 private:
  tavi_lidar::RecordingReader reader_;
  tavi_lidar::RecordingChannel channel_;
  size_t point_cloud_channels_ = 0;
  bool laser_scan_ = false;  // a LaserScan channel: read as scans, not points
  tavi_lidar::RecordedPointCloud cloud_;
  tavi_lidar::RecordedLaserScan scan_;
  uint64_t scans_read_ = 0;    // a LaserScan recording's frame ids: 1, 2, ...
  bool first_pending_ = true;  // cloud_ holds the first message, read at opening
};

// One line naming what a replay of `source` plays: the topic, how many
// revolutions the file says it holds, and, when the topic was not chosen
// and the file holds several, that it took the first.
std::string describeReplay(const RecordingSource& source, bool topic_chosen);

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
// A recording that turns out damaged further on ends the replay there:
// finished() becomes true and error() says why.
//
// Owns one thread, started by start() and joined by stop() or the
// destructor. The simulator must outlive the player.
class ReplayPlayer {
 public:
  ReplayPlayer(LidarSimulator& simulator, std::unique_ptr<RevolutionSource> source,
               ReplayOptions options);
  ReplayPlayer(LidarSimulator& simulator, std::vector<RecordedRevolution> revolutions,
               ReplayOptions options)
      : ReplayPlayer(simulator, std::make_unique<ListSource>(std::move(revolutions)), options) {}
  ~ReplayPlayer();
  ReplayPlayer(const ReplayPlayer&) = delete;
  ReplayPlayer& operator=(const ReplayPlayer&) = delete;

  void start();
  void stop();

  uint64_t sent() const { return sent_.load(); }
  bool finished() const { return finished_.load(); }
  bool waitFinished(std::chrono::milliseconds timeout) const;
  // Why the replay ended early; empty when it did not.
  std::string error() const;

 private:
  void run();
  // Sleeps until `until` or stop(); false when stopped.
  bool sleepUntil(std::chrono::steady_clock::time_point until);

  LidarSimulator& simulator_;
  std::unique_ptr<RevolutionSource> source_;
  ReplayOptions options_;

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  bool stopping_ = false;
  // The revolution the hook puts into the next emitted one.
  const RecordedRevolution* pending_ = nullptr;
  uint16_t pending_frame_id_ = 0;
  std::string error_;

  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tavi_lidar_sim
