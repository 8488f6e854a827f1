#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavi_lidar::detail {

// A model of a lidar's clock: maps the 32-bit counter its packets carry to
// host time, learnt from (counter, receive time) pairs.
//
// The counter's unit is not known in advance; the model learns its rate
// (ticks per second), the offset to host time and the drift. A packet is
// received some time after its counter was read, never before: every pair
// lies above the line counter -> host time, and most lie just above it. The
// model is the lower envelope of the recent pairs (the edge of their lower
// convex hull under the pairs' centre), so packets delayed by the host or
// the network lie above it and pull nothing, as time protocols take the
// minimum-delay exchanges. What it maps a counter to is the host time at
// which a packet with that counter arrives at the least delay seen.
//
// The counter wraps at 2^32 (unwrapped from the receive times once the rate
// is known, so also over long gaps). A counter that jumps or goes back (the
// lidar restarted) makes the model start learning again after two pairs in a
// row that disagree with it; the first is refused a mapping. A counter that
// does not move while host time goes on puts the model in `kStopped`: no
// mapping until it moves again, then it learns afresh.
//
// Not thread-safe: one thread feeds it (the transport's loop thread).
class LidarClock {
 public:
  enum class State : uint8_t {
    kLearning,  // too few pairs yet: no mapping
    kLocked,    // mapping
    kStopped,   // the counter does not move: no mapping
  };

  struct Status {
    State state = State::kLearning;
    double rate_hz = 0.0;    // learnt ticks per second (0 until locked)
    double drift_ppm = 0.0;  // rate against the nearest decimal rate (1 kHz, 1 MHz, 1 GHz, ...)
    double jitter_us = 0.0;  // median delay of the recent pairs above the envelope
    uint64_t pairs = 0;      // pairs observed
    uint64_t restarts = 0;   // times learning started again after a jump, a restart or a stop
  };

  // Pairs kept for the envelope; at 15 revolutions a second, about 8 s.
  static constexpr std::size_t kWindow = 128;
  // Locked once this many pairs span at least kLockSpanNs of host time.
  static constexpr std::size_t kLockPairs = 8;
  static constexpr int64_t kLockSpanNs = 400'000'000;
  // A pair further than this from the model is a jump of the counter.
  static constexpr int64_t kJumpNs = 250'000'000;
  // Pairs in a row with the same counter, host time moving, that make a stop.
  static constexpr int kStoppedPairs = 3;

  // Takes one pair: a counter and the host time (ns) its packet was received.
  // Returns the host time the counter maps to, or nothing while the model
  // is not locked or the pair disagrees with it.
  std::optional<int64_t> observe(uint32_t counter, int64_t receive_ns);
  // The host time of `counter` under the current model (the counter must be
  // near the last one observed), or nothing when not locked.
  std::optional<int64_t> map(uint32_t counter) const;

  Status status() const { return status_; }
  // Forgets everything learnt (counts are kept).
  void reset();

 private:
  struct Pair {
    int64_t ticks = 0;       // unwrapped, from base
    int64_t receive_ns = 0;  // from base
  };

  // Starts learning again with `counter` at `receive_ns` as the first pair.
  void restart(uint32_t counter, int64_t receive_ns);
  void add(int64_t ticks, int64_t receive_ns);
  // Fits the envelope to the kept pairs; locks when there are enough.
  void fit();
  std::optional<int64_t> mapTicks(int64_t ticks) const;
  // Unwrapped ticks of `counter` at `receive_ns`, from the last pair.
  int64_t unwrap(uint32_t counter, int64_t receive_ns) const;

  Status status_;
  bool started_ = false;
  uint32_t last_counter_ = 0;
  int64_t last_ticks_ = 0;
  int64_t last_receive_ns_ = 0;  // absolute
  int64_t base_receive_ns_ = 0;  // absolute host time of ticks 0 (the first pair's)
  int same_counter_ = 0;         // pairs in a row with the last counter
  // A pair that disagreed with the model, kept to see whether the next one
  // agrees with it (a restart) or with the model (a stray packet).
  std::optional<Pair> suspect_;
  uint32_t suspect_counter_ = 0;

  std::array<Pair, kWindow> pairs_{};
  std::size_t count_ = 0;  // pairs kept
  std::size_t next_ = 0;   // ring position of the next pair
  // The fitted line: receive_ns = offset_ns + ns_per_tick * (ticks - anchor).
  double ns_per_tick_ = 0.0;
  int64_t anchor_ticks_ = 0;
  double offset_ns_ = 0.0;
};

}  // namespace tavi_lidar::detail
