#include "detail/device/frame_stamper.h"

#include <algorithm>

namespace tavi_lidar::detail {

namespace {
// Frame-id distances up to this tell an interval (a few revolutions lost);
// further ones are a new stream.
constexpr uint16_t kMaxIntervalFrames = 8;
}  // namespace

void FrameStamper::setSource(LidarTimeSource source) {
  source_ = source;
  std::lock_guard<std::mutex> lock(status_mutex_);
  status_.configured = source;
  status_.in_use = source;
}

int64_t FrameStamper::period() const {
  if (interval_count_ == 0) {
    return 0;
  }
  std::array<int64_t, kIntervals> sorted = intervals_;
  const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(interval_count_);
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(interval_count_ / 2);
  std::nth_element(sorted.begin(), middle, end);
  return *middle;
}

void FrameStamper::notePeriod(int64_t interval_ns) {
  intervals_[interval_next_] = interval_ns;
  interval_next_ = (interval_next_ + 1) % kIntervals;
  interval_count_ = std::min(interval_count_ + 1, kIntervals);
}

FrameTimes FrameStamper::stamp(const ScanAssembler::Revolution& revolution, int64_t handover_ns) {
  FrameTimes times;
  times.first_receive = std::chrono::nanoseconds(revolution.first_receive_ns);
  times.last_receive = std::chrono::nanoseconds(revolution.last_receive_ns);
  const int64_t first_receive = revolution.first_receive_ns;
  if (first_receive == 0) {
    // No receive time (bytes handed in without one): only the hand-over.
    times.acquisition = std::chrono::nanoseconds(handover_ns);
    times.source = LidarTimeSource::HOST;
    return times;
  }

  const std::optional<int64_t> mapped = clock_.observe(revolution.first_counter, first_receive);
  const LidarClock::Status clock = clock_.status();
  if (have_previous_) {
    const auto frames = static_cast<uint16_t>(revolution.frame_id - previous_frame_id_);
    if (frames != 0 && frames <= kMaxIntervalFrames) {
      const int64_t interval = mapped && previous_mapped_ns_ ? *mapped - *previous_mapped_ns_
                                                             : first_receive - previous_receive_ns_;
      if (interval > 0) {
        notePeriod(interval / frames);
      }
    }
  }
  have_previous_ = true;
  previous_frame_id_ = revolution.frame_id;
  previous_receive_ns_ = first_receive;
  previous_mapped_ns_ = mapped;

  const int64_t period_ns = period();
  times.period = std::chrono::nanoseconds(period_ns);
  const int64_t block_ns =
      revolution.block_count > 0 ? period_ns / static_cast<int64_t>(revolution.block_count) : 0;
  const int64_t blocks_before = std::max<int64_t>(revolution.first_block, 1);

  int64_t acquisition = 0;
  LidarTimeSource used = source_;
  if (source_ == LidarTimeSource::HOST) {
    acquisition = handover_ns;
  } else if (source_ == LidarTimeSource::LIDAR_CLOCK && mapped) {
    // The counter maps to a block-1 packet's least-delay arrival, and the
    // least delay is seen with the rays read right at the start of their
    // tick: a counter reads whole ticks, so a ray lay anywhere in its tick,
    // half a tick after its start on average.
    const double rate_hz = clock.rate_hz;
    const auto half_tick = rate_hz > 0.0 ? static_cast<int64_t>(0.5e9 / rate_hz) : 0;
    acquisition = *mapped - block_ns + half_tick;
  } else {
    used = LidarTimeSource::RECEIVE_TIME;
    acquisition = first_receive - blocks_before * block_ns;
  }
  if (used != LidarTimeSource::HOST) {
    acquisition = std::min(acquisition, first_receive);
  }
  acquisition = std::max(acquisition, last_acquisition_ns_ + 1);
  last_acquisition_ns_ = acquisition;
  times.acquisition = std::chrono::nanoseconds(acquisition);
  times.source = used;

  std::lock_guard<std::mutex> lock(status_mutex_);
  status_.in_use = used;
  status_.clock = clock;
  return times;
}

FrameStamper::Status FrameStamper::status() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

}  // namespace tavi_lidar::detail
