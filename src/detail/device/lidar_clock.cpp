/*
 * Learns a straight line from counter ticks to host time and uses it to map counters. observe()
 * unwraps each counter against the last accepted pair, decides whether the pair fits, then stores
 * it in a ring and refits the line before mapping it. A stopped or jumping counter goes through
 * restart(), which discards the line and the ring and makes one pair the new origin. Ticks and
 * times are kept relative to that origin, and last_counter_ and last_ticks_ must change together,
 * since unwrap() and map() count from both.
 */
#include "detail/device/lidar_clock.h"

#include <algorithm>
#include <cmath>

namespace tavi_lidar::detail {

namespace {

constexpr double kWrap = 4294967296.0;  // 2^32 ticks
// Learnt rates outside this range are not a clock.
constexpr double kMinRateHz = 10.0;
constexpr double kMaxRateHz = 1e10;
// Drift is told against the nearest decimal rate only within this share.
constexpr double kDecimalShare = 0.01;

struct Point {
  double x = 0.0;
  double y = 0.0;
};

// > 0 when a, b, c turn counter-clockwise.
double cross(const Point& a, const Point& b, const Point& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

}  // namespace

void LidarClock::reset() {
  const uint64_t pairs = status_.pairs;
  const uint64_t restarts = status_.restarts;
  *this = LidarClock();
  status_.pairs = pairs;
  status_.restarts = restarts;
}

void LidarClock::restart(uint32_t counter, int64_t receive_ns) {
  reset();
  started_ = true;
  last_counter_ = counter;
  last_ticks_ = 0;
  last_receive_ns_ = receive_ns;
  base_receive_ns_ = receive_ns;
  add(0, 0);
}

int64_t LidarClock::unwrap(uint32_t counter, int64_t receive_ns) const {
  // Unsigned subtraction carries across the wrap: from 4294967290 to 5 gives 11.
  const auto delta = static_cast<uint32_t>(counter - last_counter_);
  if (ns_per_tick_ > 0.0) {
    // As many whole wraps as the host time passed says.
    const double expected = static_cast<double>(receive_ns - last_receive_ns_) / ns_per_tick_;
    // The count can be negative: a counter 100 ticks back after almost no host time gives a delta
    // of 4294967196, rounds to -1 wraps and ends as last_ticks_ - 100.
    const double wraps = std::round((expected - static_cast<double>(delta)) / kWrap);
    return last_ticks_ + static_cast<int64_t>(delta) + static_cast<int64_t>(wraps * kWrap);
  }
  // Without a rate the step is read as signed, so an advance of half the counter's range or more
  // looks like a step back.
  return last_ticks_ + static_cast<int32_t>(delta);
}

std::optional<int64_t> LidarClock::observe(uint32_t counter, int64_t receive_ns) {
  ++status_.pairs;
  if (!started_) {
    restart(counter, receive_ns);
    return std::nullopt;
  }
  if (counter == last_counter_) {
    // The first pair with this counter is not in same_counter_, hence the + 1: two later repeats
    // make three pairs. A repeat with no later receive time is not counted, as it does not show
    // that host time moved.
    if (receive_ns > last_receive_ns_ && ++same_counter_ + 1 >= kStoppedPairs &&
        status_.state != State::kStopped) {
      const uint64_t restarts = status_.restarts;
      restart(counter, receive_ns);
      status_.state = State::kStopped;
      status_.restarts = restarts;
    }
    return std::nullopt;
  }
  if (status_.state == State::kStopped) {
    restart(counter, receive_ns);
    ++status_.restarts;
    return std::nullopt;
  }
  same_counter_ = 0;
  const int64_t ticks = unwrap(counter, receive_ns);
  if (status_.state == State::kLocked) {
    const int64_t residual = receive_ns - *mapTicks(ticks);
    // The second test catches steps back too small for the residual: at 1 MHz, 1000 ticks back
    // after 66 ms leaves a residual of only about 67 ms.
    if (std::llabs(residual) > kJumpNs || ticks <= last_ticks_) {
      if (suspect_) {
        // Does this pair follow the suspect at the learnt rate?
        const double ticks_between =
            static_cast<double>(static_cast<uint32_t>(counter - suspect_counter_));
        const double host_between = static_cast<double>(receive_ns - suspect_->receive_ns);
        if (std::fabs(ticks_between * ns_per_tick_ - host_between) <= kJumpNs) {
          // Copied first, because restart() resets the whole object, suspect_ included.
          const Pair suspect = *suspect_;
          const uint32_t suspect_counter = suspect_counter_;
          restart(suspect_counter, suspect.receive_ns);
          ++status_.restarts;
          last_ticks_ = static_cast<int64_t>(ticks_between);
          last_counter_ = counter;
          last_receive_ns_ = receive_ns;
          add(last_ticks_, receive_ns - base_receive_ns_);
          fit();
          return std::nullopt;
        }
      }
      // The last accepted pair stays as it is, so the next counter is still judged against the old
      // line first.
      suspect_ = Pair{0, receive_ns};
      suspect_counter_ = counter;
      return std::nullopt;
    }
    suspect_.reset();
  } else {
    // Learning: a counter that goes back, or runs at a rate far from the
    // one the pairs so far show, starts learning again.
    bool jumped = ticks <= last_ticks_;
    // Until the ring is full the oldest pair is in slot 0; after that it is in the slot to be
    // overwritten next.
    const Pair& first = pairs_[count_ < kWindow ? 0 : next_];
    const int64_t span_ns = (last_receive_ns_ - base_receive_ns_) - first.receive_ns;
    const int64_t span_ticks = last_ticks_ - first.ticks;
    // A shorter span would give too rough a rate. With 100 ms over 100000 ticks, a step of 400000
    // ticks predicts 400 ms; if only 66 ms passed, the 334 ms difference is a jump.
    if (!jumped && span_ns >= 50'000'000 && span_ticks > 0) {
      const double rough = static_cast<double>(span_ns) / static_cast<double>(span_ticks);
      const double predicted = static_cast<double>(ticks - last_ticks_) * rough;
      jumped = std::fabs(predicted - static_cast<double>(receive_ns - last_receive_ns_)) > kJumpNs;
    }
    if (jumped) {
      restart(counter, receive_ns);
      ++status_.restarts;
      return std::nullopt;
    }
  }
  last_counter_ = counter;
  last_ticks_ = ticks;
  last_receive_ns_ = receive_ns;
  add(ticks, receive_ns - base_receive_ns_);
  fit();
  return mapTicks(ticks);
}

std::optional<int64_t> LidarClock::map(uint32_t counter) const {
  if (status_.state != State::kLocked) {
    return std::nullopt;
  }
  // The signed difference also lets a counter slightly older than the last one map: 20 behind
  // gives last_ticks_ - 20.
  const int64_t ticks = last_ticks_ + static_cast<int32_t>(counter - last_counter_);
  return mapTicks(ticks);
}

std::optional<int64_t> LidarClock::mapTicks(int64_t ticks) const {
  if (status_.state != State::kLocked) {
    return std::nullopt;
  }
  // Only the offset is computed in floating point; the absolute time is added as an integer,
  // because a double cannot hold every nanosecond of a large host time.
  const double offset = offset_ns_ + ns_per_tick_ * static_cast<double>(ticks - anchor_ticks_);
  return base_receive_ns_ + static_cast<int64_t>(std::floor(offset));
}

void LidarClock::add(int64_t ticks, int64_t receive_ns) {
  pairs_[next_] = Pair{ticks, receive_ns};
  next_ = (next_ + 1) % kWindow;
  count_ = std::min(count_ + 1, kWindow);
}

void LidarClock::fit() {
  if (count_ < kLockPairs) {
    return;
  }
  // The kept pairs, oldest first, relative to the oldest.
  const std::size_t start = count_ < kWindow ? 0 : next_;
  const Pair origin = pairs_[start];
  std::array<Point, kWindow> points{};
  double mean_x = 0.0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Pair& pair = pairs_[(start + i) % kWindow];
    points[i] = Point{static_cast<double>(pair.ticks - origin.ticks),
                      static_cast<double>(pair.receive_ns - origin.receive_ns)};
    mean_x += points[i].x;
  }
  mean_x /= static_cast<double>(count_);
  if (points[count_ - 1].y < static_cast<double>(kLockSpanNs)) {
    return;
  }
  // The lower convex hull (x increases strictly).
  std::array<Point, kWindow> hull{};
  std::size_t size = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    // A middle point on or above the line between its neighbours is dropped: for (0,0), (1,5),
    // (2,2) the cross product is -8, so the delayed (1,5) goes.
    while (size >= 2 && cross(hull[size - 2], hull[size - 1], points[i]) <= 0.0) {
      --size;
    }
    hull[size++] = points[i];
  }
  // The edge under the centre: the line under every pair that lies closest
  // to them all.
  std::size_t edge = 0;
  while (edge + 2 < size && hull[edge + 1].x < mean_x) {
    ++edge;
  }
  const Point& a = hull[edge];
  const Point& b = hull[edge + 1];
  // A flat or falling edge gives no usable rate. As with the other early returns, an earlier fit
  // stays in force.
  if (b.x <= a.x || b.y <= a.y) {
    return;
  }
  const double ns_per_tick = (b.y - a.y) / (b.x - a.x);
  const double rate = 1e9 / ns_per_tick;
  if (rate < kMinRateHz || rate > kMaxRateHz) {
    return;
  }
  ns_per_tick_ = ns_per_tick;
  anchor_ticks_ = origin.ticks + static_cast<int64_t>(a.x);
  offset_ns_ = static_cast<double>(origin.receive_ns) + a.y;
  status_.state = State::kLocked;
  status_.rate_hz = rate;
  // A rate of 1000050 Hz is compared with 1 MHz and gives 50 ppm; 2.5 MHz is 150% away from it, so
  // its drift is reported as 0.
  const double decimal = std::pow(10.0, std::round(std::log10(rate)));
  const double share = rate / decimal - 1.0;
  status_.drift_ppm = std::fabs(share) <= kDecimalShare ? share * 1e6 : 0.0;
  std::array<double, kWindow> residuals{};
  for (std::size_t i = 0; i < count_; ++i) {
    residuals[i] = points[i].y - (a.y + ns_per_tick * (points[i].x - a.x));
  }
  // Only the first count_ entries are filled; the zeros behind them would pull the median down.
  const auto end = residuals.begin() + static_cast<std::ptrdiff_t>(count_);
  const auto middle = residuals.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
  std::nth_element(residuals.begin(), middle, end);
  status_.jitter_us = std::max(0.0, *middle) / 1e3;
}

}  // namespace tavi_lidar::detail
