// Throughput of ScanFrame::filterScanSmoothly (running sums, O(n) per call,
// the fastest path this CPU has) and of each path on its own (BM_FilterPath:
// 0 scalar, 1 AVX2, 2 AVX-512; skipped where the CPU lacks it) against the
// direct O(n * h) transcription used as the tests' reference, in points per
// second ("items_per_second"). Each iteration restores the input first (a
// copy into a preallocated array, the same for all).

#include <benchmark/benchmark.h>
#include <tavi_lidar/frame.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../tests/frame/scan_smoothing_reference.h"
#include "detail/frame/scan_frame_impl.h"
#include "detail/frame/scan_smoothing_filter.h"

namespace {

constexpr size_t kPoints = 10800;  // one revolution at 1/30 degree

// Noisy walls with steps between them and a few runs without return.
std::vector<uint16_t> makeRevolution() {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> wall(300, 40000);
  std::uniform_int_distribution<int> wall_length(20, 400);
  std::uniform_int_distribution<int> noise(-12, 12);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<uint16_t> ranges;
  ranges.reserve(kPoints);
  while (ranges.size() < kPoints) {
    const bool no_return = percent(rng) < 10;
    const int level = wall(rng);
    for (int i = wall_length(rng); i > 0 && ranges.size() < kPoints; --i) {
      ranges.push_back(no_return ? 0 : static_cast<uint16_t>(level + noise(rng)));
    }
  }
  return ranges;
}

const std::vector<uint16_t>& revolution() {
  static const std::vector<uint16_t> ranges = makeRevolution();
  return ranges;
}

bool sameAsReference(uint8_t window) {
  const tavi_lidar::ScanFrame frame{nullptr};
  std::vector<uint16_t> fast = revolution();
  frame.filterScanSmoothly(fast, window);
  std::vector<uint16_t> reference = revolution();
  tavi_lidar::reference::filterScanSmoothly(reference, window);
  return fast == reference;
}

void BM_FilterRunningSums(benchmark::State& state) {
  const auto window = static_cast<uint8_t>(state.range(0));
  if (!sameAsReference(window)) {
    state.SkipWithError("result differs from the reference");
    return;
  }
  const tavi_lidar::ScanFrame frame{nullptr};
  const std::vector<uint16_t>& input = revolution();
  std::vector<uint16_t> ranges(input.size());
  for (auto _ : state) {
    ranges.assign(input.begin(), input.end());
    frame.filterScanSmoothly(ranges, window);
    benchmark::DoNotOptimize(ranges.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

void BM_FilterReference(benchmark::State& state) {
  const auto window = static_cast<uint8_t>(state.range(0));
  const std::vector<uint16_t>& input = revolution();
  std::vector<uint16_t> ranges(input.size());
  for (auto _ : state) {
    ranges.assign(input.begin(), input.end());
    tavi_lidar::reference::filterScanSmoothly(ranges, window);
    benchmark::DoNotOptimize(ranges.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

void BM_FilterPath(benchmark::State& state) {
  using tavi_lidar::detail::ScanSmoothingFilter;
  const auto path = static_cast<ScanSmoothingFilter::Path>(state.range(0));
  const auto window = static_cast<uint8_t>(state.range(1));
  if (!ScanSmoothingFilter::available(path)) {
    state.SkipWithError("this CPU lacks the path's instructions");
    return;
  }
  const std::vector<uint16_t>& input = revolution();
  std::vector<uint16_t> check = input;
  ScanSmoothingFilter::apply(check, window, path);
  std::vector<uint16_t> reference = input;
  tavi_lidar::reference::filterScanSmoothly(reference, window);
  if (check != reference) {
    state.SkipWithError("result differs from the reference");
    return;
  }
  std::vector<uint16_t> ranges(input.size());
  for (auto _ : state) {
    ranges.assign(input.begin(), input.end());
    ScanSmoothingFilter::apply(ranges, window, path);
    benchmark::DoNotOptimize(ranges.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

BENCHMARK(BM_FilterRunningSums)->ArgName("window")->Arg(5)->Arg(15)->Arg(31);
BENCHMARK(BM_FilterPath)->ArgNames({"path", "window"})->ArgsProduct({{0, 1, 2}, {5, 15, 31}});
BENCHMARK(BM_FilterReference)->ArgName("window")->Arg(5)->Arg(15)->Arg(31);

}  // namespace

BENCHMARK_MAIN();
