// The model of a lidar's clock, fed synthetic (counter, receive time) pairs:
// whatever the counter's unit, drift, wrap or restarts, and with a tenth of
// the packets held up by up to 20 ms, what it maps a counter to stays close
// to the time the packet would have arrived without delay, and never goes
// backwards.

#include "detail/device/lidar_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using tavi_lidar::detail::LidarClock;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kPeriodNs = 66'666'667;  // 900 rpm
constexpr int64_t kFloorNs = 50'000;       // the least delay of a packet
constexpr int64_t kHostStart = 1'700'000'000 * kSecond;

// A lidar's counter against host time.
struct Counter {
  int64_t tick_ns = 1000;  // nominal length of a tick
  double drift_ppm = 0.0;  // the lidar's clock runs fast by this much
  uint64_t start = 0;      // its value at host time kHostStart (wraps at 2^32)
  int64_t started_at = kHostStart;

  uint32_t at(int64_t host_ns) const {
    const double elapsed = static_cast<double>(host_ns - started_at) * (1.0 + drift_ppm * 1e-6);
    const auto ticks = static_cast<uint64_t>(std::floor(elapsed / static_cast<double>(tick_ns)));
    return static_cast<uint32_t>(start + ticks);
  }
};

struct Case {
  std::string name;
  Counter counter;
  int64_t bound_ns = 30'000;  // mapped time against the least-delay arrival
  double outliers = 0.1;      // share of packets delayed
  int64_t outlier_max_ns = 20'000'000;
  int64_t revolutions = 1500;  // 100 s
  // At this revolution the lidar restarts: its counter starts again from
  // `restart_value` (0: none).
  int64_t restart_at = 0;
  uint64_t restart_value = 0;
  // From this revolution on the counter stops (0: never).
  int64_t stopped_from = 0;
  // Revolutions without any packet, starting at this one (a stream switched off).
  int64_t gap_at = 0;
  int64_t gap_revolutions = 0;
  uint64_t restarts = 0;  // restarts the model should count
};

struct Trace {
  std::vector<std::optional<int64_t>> mapped;
  std::vector<int64_t> truth;    // the least-delay arrival of each revolution
  std::vector<int64_t> receive;  // when it arrived
  LidarClock::Status status;
};

Trace drive(const Case& c, LidarClock& clock) {
  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Counter counter = c.counter;
  Trace run;
  for (int64_t k = 0; k < c.revolutions; ++k) {
    if (c.gap_revolutions > 0 && k >= c.gap_at && k < c.gap_at + c.gap_revolutions) {
      continue;
    }
    const int64_t host = kHostStart + k * kPeriodNs;
    if (c.restart_at != 0 && k == c.restart_at) {
      counter.start = c.restart_value;
      counter.started_at = host;
    }
    const uint32_t value = c.stopped_from != 0 && k >= c.stopped_from
                               ? counter.at(kHostStart + c.stopped_from * kPeriodNs)
                               : counter.at(host);
    // A tick that is read late by its fraction: the packet leaves at the
    // tick's start at best.
    int64_t delay = kFloorNs + static_cast<int64_t>(unit(random) * 20'000.0);
    if (unit(random) < c.outliers) {
      delay += static_cast<int64_t>(unit(random) * static_cast<double>(c.outlier_max_ns));
    }
    run.truth.push_back(host + kFloorNs);
    run.receive.push_back(host + delay);
    run.mapped.push_back(clock.observe(value, host + delay));
  }
  run.status = clock.status();
  return run;
}

TEST(LidarClock, MapsCountersCloseToTheirLeastDelayArrivalAndNeverBackwards) {
  const Case cases[] = {
      {"ns ticks, +200 ppm, wrapping every 4.3 s", {1, 200.0, 123456789}},
      {"us ticks, -200 ppm, wrapping after 1 s", {1000, -200.0, 0xFFFFFFFFULL - 1'000'000}},
      {"ms ticks, +100 ppm", {1'000'000, 100.0, 5}, 1'000'000 + 30'000},
      {"us ticks, no outliers", {1000, 35.0, 77}, 30'000, 0.0},
      {"us ticks, restart at 50 s",
       {1000, 150.0, 900'000'000},
       30'000,
       0.1,
       20'000'000,
       1500,
       750,
       3,
       0,
       0,
       0,
       1},
      {"ns ticks, restart to near the wrap",
       {1, -120.0, 0},
       30'000,
       0.1,
       20'000'000,
       1500,
       600,
       0xFFFFFFFFULL - 300'000'000,
       0,
       0,
       0,
       1},
      {"ns ticks, stream off for 12 s (several wraps)",
       {1, 80.0, 42},
       30'000,
       0.1,
       20'000'000,
       1500,
       0,
       0,
       0,
       500,
       180,
       0},
      {"us ticks, forward jump of 30 s",
       {1000, 10.0, 1000},
       30'000,
       0.1,
       20'000'000,
       1500,
       700,
       1000 + 30'000'000 + 700 * 66'667,
       0,
       0,
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LidarClock clock;
    const Trace run = drive(c, clock);
    ASSERT_EQ(run.status.state, LidarClock::State::kLocked);
    EXPECT_EQ(run.status.restarts, c.restarts);
    const double nominal = 1e9 / static_cast<double>(c.counter.tick_ns);
    const double true_rate = nominal * (1.0 + c.counter.drift_ppm * 1e-6);
    EXPECT_NEAR(run.status.rate_hz / true_rate - 1.0, 0.0, 5e-6);
    EXPECT_NEAR(run.status.drift_ppm, c.counter.drift_ppm, 5.0);
    EXPECT_LT(run.status.jitter_us, 1000.0);
    std::optional<int64_t> previous;
    size_t mapped = 0;
    for (size_t i = 0; i < run.mapped.size(); ++i) {
      if (!run.mapped[i]) {
        continue;
      }
      ++mapped;
      const int64_t value = *run.mapped[i];
      ASSERT_LE(std::llabs(value - run.truth[i]), c.bound_ns) << "revolution " << i;
      ASSERT_LE(value, run.receive[i]) << "mapped after its packet arrived, revolution " << i;
      if (previous) {
        ASSERT_GT(value, *previous) << "revolution " << i;
      }
      previous = value;
    }
    // Locked within about a second of the start (and of a restart).
    EXPECT_GE(mapped + 2 * 20 * (1 + c.restarts), run.mapped.size());
  }
}

TEST(LidarClock, ACounterThatDoesNotMoveGivesNoMapping) {
  Case c{"stopped after 10 s", {1000, 0.0, 0}};
  c.stopped_from = 150;
  c.revolutions = 400;
  LidarClock clock;
  const Trace run = drive(c, clock);
  EXPECT_EQ(run.status.state, LidarClock::State::kStopped);
  for (size_t i = 152; i < run.mapped.size(); ++i) {
    ASSERT_FALSE(run.mapped[i]) << "revolution " << i;
  }
  // A counter stopped from the start never locks.
  Case from_start{"stopped from the start", {1000, 0.0, 0}};
  from_start.stopped_from = 1;
  from_start.revolutions = 200;
  LidarClock stuck;
  const Trace never = drive(from_start, stuck);
  EXPECT_EQ(never.status.state, LidarClock::State::kStopped);
  for (size_t i = 0; i < never.mapped.size(); ++i) {
    ASSERT_FALSE(never.mapped[i]) << "revolution " << i;
  }
  // It moves again: learnt afresh.
  for (int64_t k = 0; k < 40; ++k) {
    stuck.observe(static_cast<uint32_t>(5000 + k * 66'667), kHostStart + (300 + k) * kPeriodNs);
  }
  EXPECT_EQ(stuck.status().state, LidarClock::State::kLocked);
}

TEST(LidarClock, OneStrayCounterIsRefusedWithoutLosingTheLock) {
  LidarClock clock;
  const Counter counter{1000, 50.0, 0};
  for (int64_t k = 0; k < 100; ++k) {
    const int64_t host = kHostStart + k * kPeriodNs;
    const uint32_t value = k == 60 ? counter.at(host) + 123'456'789U : counter.at(host);
    const auto mapped = clock.observe(value, host + kFloorNs);
    if (k == 60) {
      EXPECT_FALSE(mapped);
    } else if (k > 20) {
      ASSERT_TRUE(mapped) << k;
      EXPECT_LE(std::llabs(*mapped - (host + kFloorNs)), 2'000) << k;
    }
  }
  EXPECT_EQ(clock.status().restarts, 0U);
}

}  // namespace
