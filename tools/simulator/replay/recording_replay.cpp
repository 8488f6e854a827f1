/*
 * Turns recorded point clouds and laser scans into revolutions on a fixed angular grid and plays
 * them through a simulator at their recorded pace. A RecordingSource reads one channel and
 * converts each message according to its schema. The player's thread takes a revolution, waits
 * until it is due and a client streams, publishes it as pending_ and calls emitRevolution(),
 * during which the hook copies it into the outgoing revolution. The mutex guards pending_, the
 * stop flag and the error text, and wake_ cuts the waits short.
 */
#include "recording_replay.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tavi_lidar_sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.141592653589793;
// How often a paused replay looks at the streaming switch again.
constexpr auto kStreamingPoll = std::chrono::milliseconds(10);

// Callers must filter out NaN, which clamp would pass on to an undefined cast. Ranges use a low
// limit of 1, because 0 marks a grid index without a point: 0.0003 m gives 0.15, rounds to 0 and
// is held at 1.
uint16_t holdTo16(double value, double low) {
  return static_cast<uint16_t>(std::clamp(std::round(value), low, 65535.0));
}

// Where point (x, y) lands, as described in the header.
void placePoint(double x, double y, float intensity, RecordedRevolution& revolution) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return;
  }
  double degrees = std::atan2(y, x) * 180.0 / kPi;
  // atan2 gives -180 to 180 degrees, while the grid counts from 0 upwards: -90 becomes 270.
  if (degrees < 0.0) {
    degrees += 360.0;
  }
  // The modulo brings an angle that rounds up to kReplayPoints back to index 0.
  const auto index =
      static_cast<size_t>(std::llround(degrees / kReplayResolutionDeg)) % kReplayPoints;
  // Raw ranges count 2 mm steps, so 3 m becomes 1500. When several points land on one index, the
  // last one wins.
  revolution.raw_ranges[index] = holdTo16(std::hypot(x, y) * 1000.0 / 2.0, 1.0);
  revolution.intensities[index] = std::isfinite(intensity) ? holdTo16(intensity, 0.0) : uint16_t{0};
}

}  // namespace

// assign() also clears what a reused revolution held before, so indices without a point read 0.
void pointsToRevolution(const std::vector<ReplayPoint>& points, RecordedRevolution& revolution) {
  revolution.raw_ranges.assign(kReplayPoints, 0);
  revolution.intensities.assign(kReplayPoints, 0);
  for (const auto& p : points) {
    placePoint(p.x, p.y, p.intensity, revolution);
  }
}

void cloudToRevolution(const std::vector<tavi_lidar::RecordingPoint>& points,
                       RecordedRevolution& revolution) {
  revolution.raw_ranges.assign(kReplayPoints, 0);
  revolution.intensities.assign(kReplayPoints, 0);
  for (const auto& p : points) {
    placePoint(p.x, p.y, p.intensity, revolution);
  }
}

// Works from the grid to the beams: each grid index looks up its nearest beam. A scan coarser than
// the grid therefore leaves no holes between its beams, as neighbouring indices share one.
void laserScanToRevolution(const tavi_lidar::RecordedLaserScan& scan,
                           RecordedRevolution& revolution) {
  revolution.raw_ranges.assign(kReplayPoints, 0);
  revolution.intensities.assign(kReplayPoints, 0);
  const double increment = scan.angle_increment;
  const size_t beams = scan.ranges.size();
  // Such a scan gives a revolution of zeros, not an error.
  if (beams == 0 || !std::isfinite(increment) || !std::isfinite(scan.angle_min)) {
    return;
  }
  const double turn = 2.0 * kPi;
  const double half = std::abs(increment) / 2.0;
  // The beam nearest `offset` radians from angle_min, if within half an
  // increment of it.
  const auto beamAt = [&](double offset) -> std::optional<size_t> {
    // The tolerance is half a grid step, converted to radians.
    if (increment == 0.0) {
      // Every beam at one angle: the first stands for them, on the grid
      // index nearest that angle.
      return std::abs(offset) <= kReplayResolutionDeg * kPi / 360.0 ? std::optional<size_t>(0)
                                                                    : std::nullopt;
    }
    // The limits are checked before the cast, since converting a negative or huge double to size_t
    // is undefined. With an increment of 0.01, an offset of 0.034 rounds to beam 3. An offset of
    // -0.003 rounds to -0.0, which passes as beam 0.
    const double at = std::round(offset / increment);
    if (at < 0.0 || at >= static_cast<double>(beams) || std::abs(offset - at * increment) > half) {
      return std::nullopt;
    }
    return static_cast<size_t>(at);
  };
  for (size_t index = 0; index < kReplayPoints; ++index) {
    const double angle = static_cast<double>(index) * kReplayResolutionDeg * kPi / 180.0;
    // The grid angle as an offset from angle_min in the scan's direction
    // (within one turn), and the same a turn further, for a scan whose
    // last beams come round to its first.
    double offset = std::fmod(angle - scan.angle_min, turn);
    // The offset needs the sign of the increment for the division to give a beam number. From
    // angle_min at 90 degrees, a grid angle of 350 is 260 for a rising scan and -100 for a falling
    // one, which is beam 100 at -1 degree per beam.
    if (increment < 0.0) {
      offset = offset > 0.0 ? offset - turn : offset;
    } else if (offset < 0.0) {
      offset += turn;
    }
    std::optional<size_t> beam = beamAt(offset);
    // Catches angles just before the first beam: 359.8 degrees lies past the last of 360
    // one-degree beams, but a turn back it is -0.2 and belongs to beam 0.
    const double other = increment < 0.0 ? offset + turn : offset - turn;
    if (const auto wrapped = beamAt(other);
        wrapped && (!beam || std::abs(other - static_cast<double>(*wrapped) * increment) <
                                 std::abs(offset - static_cast<double>(*beam) * increment))) {
      beam = wrapped;
    }
    if (!beam) {
      continue;
    }
    const float range = scan.ranges[*beam];
    if (!std::isfinite(range) || range < scan.range_min || range > scan.range_max) {
      continue;
    }
    revolution.raw_ranges[index] = holdTo16(static_cast<double>(range) * 1000.0 / 2.0, 1.0);
    // A scan may carry fewer intensities than ranges, or none; the rest stay 0.
    if (*beam < scan.intensities.size() && std::isfinite(scan.intensities[*beam])) {
      revolution.intensities[index] = holdTo16(scan.intensities[*beam], 0.0);
    }
  }
}

bool ListSource::next(RecordedRevolution& revolution) {
  if (next_ >= revolutions_.size()) {
    return false;
  }
  revolution = revolutions_[next_++];
  return true;
}

namespace {

// A function of its own because reader_ is built in the initialiser list, before the constructor's
// try block begins.
tavi_lidar::RecordingReader openReader(const std::string& path) {
  try {
    return tavi_lidar::RecordingReader(path);
  } catch (const tavi_lidar::RecordingError& e) {
    throw ReplayError(e.what());
  }
}

}  // namespace

RecordingSource::RecordingSource(const std::string& path, const std::string& topic)
    : reader_(openReader(path)) {
  try {
    channel_ = reader_.selectPointCloudChannel(topic);
    for (const auto& c : reader_.channels()) {
      point_cloud_channels_ += c.is_point_cloud ? 1 : 0;
    }
    laser_scan_ = channel_.schema_name == "sensor_msgs/msg/LaserScan";
    // Reads the first message already here, so that an empty or damaged channel fails on opening.
    // The message stays in scan_ or cloud_ for the first next().
    if (!(laser_scan_ ? reader_.nextLaserScan(scan_) : reader_.next(cloud_))) {
      if (!reader_.skipped().empty()) {
        const tavi_lidar::RecordingSkippedRange& first = reader_.skipped().front();
        throw ReplayError(path + " is damaged: no point-cloud message on topic \"" +
                          channel_.topic + "\" could be read (" + first.reason + " at offset " +
                          std::to_string(first.offset) + ")");
      }
      throw ReplayError(path + " holds no point-cloud messages on topic \"" + channel_.topic +
                        "\"");
    }
  } catch (const tavi_lidar::RecordingError& e) {
    throw ReplayError(e.what());
  }
}

bool RecordingSource::next(RecordedRevolution& revolution) {
  try {
    if (!first_pending_ && !(laser_scan_ ? reader_.nextLaserScan(scan_) : reader_.next(cloud_))) {
      return false;
    }
  } catch (const tavi_lidar::RecordingError& e) {
    throw ReplayError(e.what());
  }
  first_pending_ = false;
  if (laser_scan_) {
    // Laser scans are numbered from 1 in reading order, clouds by the low 16 bits of their
    // sequence number.
    revolution.frame_id = static_cast<uint16_t>(++scans_read_);
    revolution.log_time_ns = scan_.log_time_ns;
    laserScanToRevolution(scan_, revolution);
    return true;
  }
  revolution.frame_id = static_cast<uint16_t>(cloud_.sequence);
  revolution.log_time_ns = cloud_.log_time_ns;
  cloudToRevolution(cloud_.points, revolution);
  return true;
}

void RecordingSource::rewind() {
  reader_.rewind();
  scans_read_ = 0;
  // The reader will deliver the first message again, so a message still held from the constructor
  // must be dropped or it would be sent twice.
  first_pending_ = false;
}

std::string describeReplay(const RecordingSource& source, bool topic_chosen) {
  const auto& channel = source.channel();
  std::string text = "topic \"" + channel.topic + "\" of " + source.reader().path();
  std::string notes;
  if (channel.message_count) {
    notes = std::to_string(*channel.message_count) + " revolutions";
  }
  if (!topic_chosen && source.pointCloudChannels() > 1) {
    notes += (notes.empty() ? "" : "; ") + std::string("the first of its ") +
             std::to_string(source.pointCloudChannels()) + " point-cloud topics, --topic chooses";
  }
  return notes.empty() ? text : text + " (" + notes + ")";
}

ReplayPlayer::ReplayPlayer(LidarSimulator& simulator, std::unique_ptr<RevolutionSource> source,
                           ReplayOptions options)
    : simulator_(simulator), source_(std::move(source)), options_(options) {
  // Written as a negation so that NaN is replaced too; the rate is a divisor later.
  if (!(options_.rate > 0.0)) {
    options_.rate = 1.0;
  }
}

ReplayPlayer::~ReplayPlayer() {
  stop();
}

void ReplayPlayer::start() {
  // A finished thread stays joinable, so a restart needs stop() first. The source is not rewound
  // and goes on from where it was.
  if (thread_.joinable()) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  finished_ = false;
  // Runs on the simulator's loop thread inside emitRevolution(), while run()
  // waits for that call: the pending revolution stays put meanwhile.
  simulator_.setRevolutionHook([this](Revolution& revolution) {
    std::lock_guard lock(mutex_);
    // With nothing pending, the simulator's own revolution goes out unchanged.
    if (pending_ == nullptr) {
      return;
    }
    revolution.frame_id = pending_frame_id_;
    revolution.raw_ranges = pending_->raw_ranges;
    revolution.intensities = pending_->intensities;
    revolution.angle_resolution = static_cast<uint16_t>(kReplayResolutionDeg * 1000.0);
  });
  thread_ = std::thread([this] { run(); });
}

void ReplayPlayer::stop() {
  {
    // Set under the mutex so that a waiter cannot miss it between its check and its sleep. The
    // lock is released before join(), because run() needs it to finish. The hook is removed only
    // after the join, when no emitRevolution() call of this player can be under way.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
    simulator_.setRevolutionHook(nullptr);
  }
}

bool ReplayPlayer::waitFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A run ended by stop() does not set finished_, so this then waits out the timeout and returns
  // false.
  return wake_.wait_for(lock, timeout, [this] { return finished_.load(); });
}

std::string ReplayPlayer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool ReplayPlayer::sleepUntil(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  // True when the time has come, false when stopping. A time already past returns at once.
  return !wake_.wait_until(lock, until, [this] { return stopping_; });
}

void ReplayPlayer::run() {
  const auto scaled = [this](uint64_t ns) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::nano>(static_cast<double>(ns) / options_.rate));
  };
  // Log times that go backwards count as no gap, where the unsigned difference would wrap to a
  // huge wait.
  const auto gap = [](uint64_t a, uint64_t b) { return b > a ? b - a : 0; };
  // The gap put between the end of one pass and the start of the next: the
  // median of the first pass's gaps (of its first kGapSamples), 100 ms for
  // a single revolution.
  constexpr size_t kGapSamples = 1024;
  std::vector<uint64_t> gaps;
  uint64_t typical_gap_ns = 100'000'000;
  uint16_t ids_per_pass = 0;

  RecordedRevolution current;
  uint64_t pass = 0;
  // An absolute schedule: the time spent on converting and sending does not add up over the
  // replay.
  Clock::time_point due = Clock::now();
  try {
    while (true) {
      bool first = true;
      uint64_t previous_log_time = 0;
      uint16_t first_id = 0;
      uint16_t last_id = 0;
      while (source_->next(current)) {
        if (first) {
          first_id = current.frame_id;
        } else {
          const uint64_t step = gap(previous_log_time, current.log_time_ns);
          due += scaled(step);
          if (pass == 0 && gaps.size() < kGapSamples) {
            gaps.push_back(step);
          }
        }
        first = false;
        previous_log_time = current.log_time_ns;
        last_id = current.frame_id;
        if (!sleepUntil(due)) {
          return;
        }
        // Wait for a client that streams; the timing starts again from there.
        bool waited = false;
        while (!simulator_.streaming() || !simulator_.running()) {
          waited = true;
          if (!sleepUntil(Clock::now() + kStreamingPoll)) {
            return;
          }
        }
        // Without this reset, everything that fell due during the pause would go out in one burst.
        if (waited) {
          due = Clock::now();
        }
        {
          std::lock_guard lock(mutex_);
          pending_ = &current;
          // Keeps frame ids rising across passes: if the first pass used 5 to 14, ids_per_pass is
          // 10 and the second sends 15 to 24, wrapping at 65536.
          pending_frame_id_ = static_cast<uint16_t>(current.frame_id + pass * ids_per_pass);
        }
        // Called without the mutex, because the hook takes it on the simulator's thread while this
        // call waits.
        const bool emitted = simulator_.emitRevolution();
        {
          std::lock_guard lock(mutex_);
          // Cleared before the next read overwrites current. A revolution that was not emitted is
          // neither counted nor retried.
          pending_ = nullptr;
        }
        if (emitted) {
          ++sent_;
        }
      }
      // If first is still set, the pass gave no revolution, and looping would spin without end.
      if (!options_.loop || first) {
        break;
      }
      if (pass == 0) {
        // The 16-bit cast also handles a wrap within the pass: ids 65530 to 3 give 10.
        ids_per_pass = static_cast<uint16_t>(last_id - first_id + 1);
        if (!gaps.empty()) {
          // Only the middle element needs its sorted place. As a median, it is not skewed by a few
          // long pauses in the recording.
          std::nth_element(gaps.begin(),
                           gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
          typical_gap_ns = gaps[gaps.size() / 2];
        }
      }
      ++pass;
      due += scaled(typical_gap_ns);
      source_->rewind();
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    error_ = e.what();
  }
  {
    std::lock_guard lock(mutex_);
    // Set after the error and under the mutex, so that waitFinished() cannot miss the wake-up.
    finished_ = true;
  }
  wake_.notify_all();
}

}  // namespace tavi_lidar_sim
