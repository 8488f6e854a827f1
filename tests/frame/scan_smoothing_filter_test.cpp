#include "detail/frame/scan_smoothing_filter.h"

#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "detail/frame/scan_frame_impl.h"
#include "scan_smoothing_reference.h"

namespace tavi_lidar {
namespace {

using Path = detail::ScanSmoothingFilter::Path;

// The filter does not read the frame's own data, so a frame without
// implementation serves.
void filter(std::vector<uint16_t>& ranges, uint8_t window) {
  const ScanFrame frame{nullptr};
  frame.filterScanSmoothly(ranges, window);
}

// Every path must give the scalar path's values bit for bit; each test runs
// once per path, skipped where the CPU lacks the instructions.
class ScanSmoothingPathTest : public testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!detail::ScanSmoothingFilter::available(GetParam())) {
      GTEST_SKIP() << "this CPU has no " << pathName(GetParam())
                   << ": that path is not tested here";
    }
  }

  static const char* pathName(Path path) {
    switch (path) {
      case Path::kScalar:
        return "scalar";
      case Path::kAvx2:
        return "AVX2";
      case Path::kAvx512:
        return "AVX-512";
    }
    return "?";
  }

  void filterOnPath(std::vector<uint16_t>& ranges, uint8_t window) const {
    detail::ScanSmoothingFilter::apply(ranges, window, GetParam());
  }
};

std::string pathTestName(const testing::TestParamInfo<Path>& info) {
  switch (info.param) {
    case Path::kScalar:
      return "Scalar";
    case Path::kAvx2:
      return "Avx2";
    case Path::kAvx512:
      return "Avx512";
  }
  return "Unknown";
}

struct Case {
  const char* name;
  std::vector<uint16_t> input;
  uint8_t window;
  std::vector<uint16_t> expected;
};

TEST_P(ScanSmoothingPathTest, KnownResults) {
  const std::vector<uint16_t> noisy = {1000, 1200, 900, 1500, 800, 1100, 1000};
  const Case cases[] = {
      {"empty", {}, 5, {}},
      {"four ranges window 5 (n <= 2h)", {1000, 1300, 900, 1200}, 5, {1000, 1300, 900, 1200}},
      {"flat run window 5", std::vector<uint16_t>(6, 1000), 5, std::vector<uint16_t>(6, 1000)},
      {"alternating window 3", {1000, 1010, 1000, 1010, 1000}, 3, {1000, 1008, 1000, 1008, 1000}},
      {"step window 3",
       {1000, 1000, 1000, 5000, 5000, 5000},
       3,
       {1000, 1000, 1000, 5000, 5000, 5000}},
      {"even window 4 flat run", std::vector<uint16_t>(6, 1000), 4, std::vector<uint16_t>(6, 1000)},
      // Read as signed 16-bit these would be negative and filter to nonsense.
      {"ranges above 32767",
       {40000, 40010, 40000, 40010, 40000},
       3,
       {40000, 40009, 40000, 40009, 40000}},
      // Even windows divide w + 1 samples by w: the variance goes negative, the
      // gain leaves [0, 1] (26 at centre 3) and the output -597 wraps.
      {"even window 2 wraps a negative output", {52, 52, 52, 53, 53}, 2, {52, 52, 2218, 64939, 53}},
      // Centre 1 of [1, 84, 101] has r == 0: the starting gain 1 keeps 84.
      {"even window 2, r == 0 before any gain", {1, 84, 101}, 2, {1, 84, 101}},
      // Same window at centre 2, after centre 1 set the gain to about 0.2447:
      // 93 + 0.2447 * (84 - 93) gives 90 (a reset gain would give 84 or 93).
      {"even window 2, r == 0 keeps the previous gain", {80, 1, 84, 101}, 2, {80, 62, 90, 101}},
      {"window 0 unchanged", noisy, 0, noisy},
      {"window 1 unchanged", noisy, 1, noisy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> ranges = c.input;
    filterOnPath(ranges, c.window);
    EXPECT_EQ(ranges, c.expected);
    std::vector<uint16_t> reference = c.input;
    reference::filterScanSmoothly(reference, c.window);
    EXPECT_EQ(reference, c.expected) << "the reference disagrees with the worked example";
  }
}

// Ranges shaped like a scan: noisy flat stretches, steps, runs of "no return"
// zeros, values above 32767, small near-flat values (where even windows drive
// the gain far outside [0, 1] and outputs wrap) and plain random values.
std::vector<uint16_t> makeScan(std::mt19937& rng, size_t n) {
  std::vector<uint16_t> ranges;
  ranges.reserve(n);
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_int_distribution<int> run_length(1, 80);
  std::uniform_int_distribution<int> level(0, 65535);
  std::uniform_int_distribution<int> noise(-15, 15);
  std::uniform_int_distribution<int> any(0, 65535);
  std::uniform_int_distribution<int> small_level(0, 150);
  std::uniform_int_distribution<int> jitter(0, 3);
  while (ranges.size() < n) {
    const int k = kind(rng);
    const int base = k == 4 ? small_level(rng) : level(rng);
    for (int i = run_length(rng); i > 0 && ranges.size() < n; --i) {
      int v = 0;
      switch (k) {
        case 0:  // flat
          v = base;
          break;
        case 1:  // noisy flat stretch
          v = base + noise(rng);
          break;
        case 2:  // no return
          v = 0;
          break;
        case 3:  // far away, above 32767
          v = 60000 + noise(rng) * 100;
          break;
        case 4:  // close and nearly flat
          v = base + jitter(rng);
          break;
        default:
          v = any(rng);
          break;
      }
      ranges.push_back(static_cast<uint16_t>(std::clamp(v, 0, 65535)));
    }
  }
  return ranges;
}

// The same seed on every run, so that a run's verdict can be repeated;
// TAVI_LIDAR_FILTER_SEED tries another ("random": a fresh one). A failure
// names its seed.
uint32_t randomScanSeed() {
  const char* chosen = std::getenv("TAVI_LIDAR_FILTER_SEED");
  if (chosen == nullptr) {
    return 20240611;
  }
  if (std::string(chosen) == "random") {
    return std::random_device{}();
  }
  return static_cast<uint32_t>(std::strtoul(chosen, nullptr, 10));
}

TEST_P(ScanSmoothingPathTest, MatchesReferenceOnRandomScans) {
  const uint32_t seed = randomScanSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVI_LIDAR_FILTER_SEED=" + std::to_string(seed) +
               " repeats it)");
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> length(0, 5000);
  std::vector<int> windows;
  for (int w = 0; w <= 63; ++w) {
    windows.push_back(w);
  }
  // The widest windows exercise the whole ring of original values.
  for (int w : {100, 127, 128, 200, 254, 255}) {
    windows.push_back(w);
  }
  for (int w : windows) {
    const auto window = static_cast<uint8_t>(w);
    const size_t h = window / 2;
    // Lengths around the n <= 2h boundary, a partial and a full vector block
    // of centres, the vector paths' chunks of 1024 centres, then random ones.
    std::vector<size_t> lengths = {
        0,          1,          2 * h,        2 * h + 1,    2 * h + 2,    2 * h + 9,
        2 * h + 16, 2 * h + 17, 2 * h + 1023, 2 * h + 1024, 2 * h + 1025, 5000};
    for (int i = 0; i < 6; ++i) {
      lengths.push_back(length(rng));
    }
    for (size_t n : lengths) {
      const std::vector<uint16_t> input = makeScan(rng, n);
      std::vector<uint16_t> expected = input;
      reference::filterScanSmoothly(expected, window);
      std::vector<uint16_t> actual = input;
      filterOnPath(actual, window);
      ASSERT_EQ(actual, expected) << "window " << w << ", length " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ScanSmoothingPathTest,
                         testing::Values(Path::kScalar, Path::kAvx2, Path::kAvx512), pathTestName);

// The public function runs the fastest path.
TEST(ScanSmoothingFilterTest, PublicFunctionFilters) {
  const std::vector<uint16_t> input = {1000, 1010, 1000, 1010, 1000};
  std::vector<uint16_t> ranges = input;
  filter(ranges, 3);
  EXPECT_EQ(ranges, (std::vector<uint16_t>{1000, 1008, 1000, 1008, 1000}));
}

TEST(ScanSmoothingFilterTest, TruncationKeepsLow16BitsOfTheIntegerPart) {
  struct Row {
    const char* name;
    float value;
    uint16_t expected;
  };
  const Row rows[] = {
      {"positive fraction", 1008.75F, 1008},
      {"negative truncates towards zero", -3.5F, 65533},
      {"just below zero", -0.5F, 0},
      {"above 65535 wraps", 65536.0F + 7.0F, 7},
      {"large", 1.0e12F, static_cast<uint16_t>(static_cast<int64_t>(1.0e12F))},
      {"beyond int64", 1.0e30F, 0xFFFF},
      {"beyond int64 negative", -1.0e30F, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(detail::ScanSmoothingFilter::truncateToLow16(row.value), row.expected);
    EXPECT_EQ(reference::truncateToLow16(row.value), row.expected);
  }
}

}  // namespace
}  // namespace tavi_lidar
