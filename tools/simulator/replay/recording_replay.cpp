#include "recording_replay.h"

#include <algorithm>
#include <cmath>

#include "detail/recorder/mcap_reader.h"
#include "detail/recorder/point_cloud_conversion.h"
#include "detail/recorder/point_cloud_decoding.h"

namespace tavi_lidar_sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPi = 3.141592653589793;
// How often a paused replay looks at the streaming switch again.
constexpr auto kStreamingPoll = std::chrono::milliseconds(10);

uint16_t holdTo16(double value, double low) {
  return static_cast<uint16_t>(std::clamp(std::round(value), low, 65535.0));
}

}  // namespace

void pointsToRevolution(const std::vector<ReplayPoint>& points, RecordedRevolution& revolution) {
  revolution.raw_ranges.assign(kReplayPoints, 0);
  revolution.intensities.assign(kReplayPoints, 0);
  for (const auto& p : points) {
    const double x = p.x;
    const double y = p.y;
    if (!std::isfinite(x) || !std::isfinite(y)) {
      continue;
    }
    double degrees = std::atan2(y, x) * 180.0 / kPi;
    if (degrees < 0.0) {
      degrees += 360.0;
    }
    const auto index =
        static_cast<size_t>(std::llround(degrees / kReplayResolutionDeg)) % kReplayPoints;
    revolution.raw_ranges[index] = holdTo16(std::hypot(x, y) * 1000.0 / 2.0, 1.0);
    revolution.intensities[index] =
        std::isfinite(p.intensity) ? holdTo16(p.intensity, 0.0) : uint16_t{0};
  }
}

std::vector<RecordedRevolution> loadRecording(const std::string& path) {
  using namespace tavi_lidar::detail;
  std::vector<RecordedRevolution> revolutions;
  try {
    McapReader reader(path);
    const McapChannel* channel = reader.findChannel(kPointCloudSchemaName, kPointCloudEncoding);
    if (channel == nullptr) {
      throw ReplayError(path + " holds no point-cloud channel (no channel with schema " +
                        kPointCloudSchemaName + " in " + kPointCloudEncoding + ")");
    }
    const uint16_t channel_id = channel->id;
    std::vector<ReplayPoint> points;
    reader.forEachMessage([&](const McapReadMessage& message) {
      if (message.channel_id != channel_id) {
        return true;
      }
      std::string why;
      const auto cloud = decodePointCloud(message.data, &why);
      if (!cloud) {
        throw ReplayError(path + ": message " + std::to_string(revolutions.size() + 1) +
                          " on topic \"" + channel->topic + "\" is unreadable: " + why);
      }
      points.clear();
      for (const auto& p : *cloud) {
        points.push_back({p.x, p.y, p.intensity});
      }
      RecordedRevolution revolution;
      revolution.frame_id = static_cast<uint16_t>(message.sequence);
      revolution.log_time_ns = message.log_time;
      pointsToRevolution(points, revolution);
      revolutions.push_back(std::move(revolution));
      return true;
    });
  } catch (const McapReadError& e) {
    throw ReplayError(e.what());
  }
  if (revolutions.empty()) {
    throw ReplayError(path + " holds no point-cloud messages");
  }
  return revolutions;
}

ReplayPlayer::ReplayPlayer(LidarSimulator& simulator, std::vector<RecordedRevolution> revolutions,
                           ReplayOptions options)
    : simulator_(simulator), revolutions_(std::move(revolutions)), options_(options) {
  if (!(options_.rate > 0.0)) {
    options_.rate = 1.0;
  }
}

ReplayPlayer::~ReplayPlayer() {
  stop();
}

void ReplayPlayer::start() {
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
  return wake_.wait_for(lock, timeout, [this] { return finished_.load(); });
}

bool ReplayPlayer::sleepUntil(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_until(lock, until, [this] { return stopping_; });
}

void ReplayPlayer::run() {
  const auto scaled = [this](uint64_t ns) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::nano>(static_cast<double>(ns) / options_.rate));
  };
  // The gap put between the end of one pass and the start of the next: the
  // median gap of the recording (100 ms for a single revolution).
  uint64_t typical_gap_ns = 100'000'000;
  if (revolutions_.size() > 1) {
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < revolutions_.size(); ++i) {
      const uint64_t a = revolutions_[i - 1].log_time_ns;
      const uint64_t b = revolutions_[i].log_time_ns;
      gaps.push_back(b > a ? b - a : 0);
    }
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2),
                     gaps.end());
    typical_gap_ns = gaps[gaps.size() / 2];
  }
  const uint16_t ids_per_pass =
      static_cast<uint16_t>(revolutions_.back().frame_id - revolutions_.front().frame_id + 1);

  uint64_t pass = 0;
  Clock::time_point due = Clock::now();
  while (true) {
    for (size_t i = 0; i < revolutions_.size(); ++i) {
      if (i > 0) {
        const uint64_t a = revolutions_[i - 1].log_time_ns;
        const uint64_t b = revolutions_[i].log_time_ns;
        due += scaled(b > a ? b - a : 0);
      }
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
      if (waited) {
        due = Clock::now();
      }
      {
        std::lock_guard lock(mutex_);
        pending_ = &revolutions_[i];
        pending_frame_id_ = static_cast<uint16_t>(revolutions_[i].frame_id + pass * ids_per_pass);
      }
      const bool emitted = simulator_.emitRevolution();
      {
        std::lock_guard lock(mutex_);
        pending_ = nullptr;
      }
      if (emitted) {
        ++sent_;
      }
    }
    if (!options_.loop) {
      break;
    }
    ++pass;
    due += scaled(typical_gap_ns);
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  wake_.notify_all();
}

}  // namespace tavi_lidar_sim
