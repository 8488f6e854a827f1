// The stamper's lidar-clock acquisition time against the first ray of
// synthetic revolutions: their first packet leaves one block after the first
// ray and arrives a fixed least delay later (plus a little jitter); the
// counter reads whole ticks of the ray's time. What stays is that delay, for
// a fine counter and for a coarse one (whose reading lies anywhere in its
// tick): no block too many or too few taken off, no tick's worth early.

#include "detail/device/frame_stamper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using tavi_lidar::LidarTimeSource;
using tavi_lidar::detail::FrameStamper;
using tavi_lidar::detail::ScanAssembler;

constexpr int64_t kHostStart = 1'700'000'000'000'000'000;
// About 30 Hz, not a whole number of either tick below, so the rays fall
// all over their ticks.
constexpr int64_t kPeriodNs = 33'357'319;
constexpr size_t kBlocks = 18;
constexpr int64_t kDelayNs = 20'000;  // the first packet's least delay after its block

TEST(FrameStamper, TheLidarClockTimeIsTheFirstRayPlusTheLeastDelayWhateverTheTick) {
  struct Case {
    std::string name;
    int64_t tick_ns;
    int64_t bound_ns;  // on |error - least delay|, every frame once locked
  };
  const Case cases[] = {
      {"microsecond counter", 1'000, 8'000},
      {"millisecond counter", 1'000'000, 550'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> jitter(0, 5'000);
    FrameStamper stamper;
    stamper.setSource(LidarTimeSource::LIDAR_CLOCK);
    std::vector<double> errors;  // acquisition - first ray - least delay
    for (int64_t k = 0; k < 600; ++k) {
      const int64_t first_ray = kHostStart + k * kPeriodNs;
      ScanAssembler::Revolution revolution;
      revolution.frame_id = static_cast<uint16_t>(k);
      revolution.first_counter =
          static_cast<uint32_t>(1'000'000 + (first_ray - kHostStart) / c.tick_ns);
      revolution.first_block = 1;
      revolution.block_count = kBlocks;
      revolution.first_receive_ns =
          first_ray + kPeriodNs / static_cast<int64_t>(kBlocks) + kDelayNs + jitter(random);
      revolution.last_receive_ns = first_ray + kPeriodNs + kDelayNs;
      const auto times = stamper.stamp(revolution, revolution.last_receive_ns + 100'000);
      if (k >= 150) {  // locked, the period learnt, the window full
        ASSERT_EQ(times.source, LidarTimeSource::LIDAR_CLOCK) << "revolution " << k;
        errors.push_back(static_cast<double>(times.acquisition.count() - first_ray - kDelayNs));
      }
    }
    double sum = 0.0;
    for (const double error : errors) {
      EXPECT_LE(std::fabs(error), static_cast<double>(c.bound_ns));
      sum += error;
    }
    // Centred on the least delay: a reading taken for its tick's start
    // would be half a tick early on average.
    const double mean = sum / static_cast<double>(errors.size());
    EXPECT_LE(std::fabs(mean), 0.1 * static_cast<double>(c.tick_ns) + 4'000.0);
  }
}

}  // namespace
