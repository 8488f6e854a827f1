#include "detail/frame/scan_smoothing_filter.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "detail/frame/scan_smoothing_simd.h"

namespace tavi_lidar::detail {

namespace {

// Power of two larger than the widest span of original values the slide needs
// (2h + 2 <= 256 for h <= 127).
constexpr size_t kRingSize = 256;
constexpr size_t kRingMask = kRingSize - 1;

uint64_t absDiff(uint16_t a, uint16_t b) {
  return a > b ? a - b : b - a;
}

// Exact floor(n / d) for n < 2^40 and 1 <= d <= 255 by a multiply and a shift:
// with m = ceil(2^48 / d), m * d - 2^48 < d <= 2^(48 - 40), which makes
// (n * m) >> 48 equal to n / d for every such n (Granlund and Montgomery).
// The window sums stay below 2^40 (at most 255 samples of 65535^2), and a
// hardware division per sum would dominate the cost of a centre.
class WindowDivider {
 public:
  explicit WindowDivider(uint64_t divisor)
      : multiplier_(((uint64_t{1} << kShift) + divisor - 1) / divisor) {}

  uint64_t divide(uint64_t n) const {
    return static_cast<uint64_t>((static_cast<Uint128>(n) * multiplier_) >> kShift);
  }

 private:
  __extension__ using Uint128 = unsigned __int128;
  static constexpr unsigned kShift = 48;
  uint64_t multiplier_;
};

void applyScalar(std::span<uint16_t> ranges, uint8_t window);

bool cpuHas(ScanSmoothingFilter::Path path) {
#if defined(__x86_64__) || defined(__i386__)
  // Also checks that the operating system saves the wider registers.
  __builtin_cpu_init();
  switch (path) {
    case ScanSmoothingFilter::Path::kScalar:
      return true;
    case ScanSmoothingFilter::Path::kAvx2:
      return __builtin_cpu_supports("avx2") != 0;
    case ScanSmoothingFilter::Path::kAvx512:
      return __builtin_cpu_supports("avx512f") != 0;
  }
  return false;
#else
  return path == ScanSmoothingFilter::Path::kScalar;
#endif
}

}  // namespace

bool ScanSmoothingFilter::available(Path path) {
  static const bool avx2 = cpuHas(Path::kAvx2);
  static const bool avx512 = cpuHas(Path::kAvx512);
  return path == Path::kScalar || (path == Path::kAvx2 && avx2) ||
         (path == Path::kAvx512 && avx512);
}

ScanSmoothingFilter::Path ScanSmoothingFilter::fastestAvailable() {
  static const Path fastest = available(Path::kAvx512) ? Path::kAvx512
                              : available(Path::kAvx2) ? Path::kAvx2
                                                       : Path::kScalar;
  return fastest;
}

void ScanSmoothingFilter::apply(std::span<uint16_t> ranges, uint8_t window) {
  apply(ranges, window, fastestAvailable());
}

void ScanSmoothingFilter::apply(std::span<uint16_t> ranges, uint8_t window, Path path) {
#if defined(__x86_64__) || defined(__i386__)
  if (path == Path::kAvx512 && available(path)) {
    scan_smoothing::applyAvx512(ranges, window);
    return;
  }
  if (path == Path::kAvx2 && available(path)) {
    scan_smoothing::applyAvx2(ranges, window);
    return;
  }
#endif
  applyScalar(ranges, window);
}

uint16_t ScanSmoothingFilter::truncateToLow16(float value) {
  constexpr float kTwoPow63 = 9223372036854775808.0F;  // exactly representable
  int64_t whole = 0;
  if (std::isnan(value)) {
    whole = 0;
  } else if (value >= kTwoPow63) {
    whole = std::numeric_limits<int64_t>::max();
  } else if (value < -kTwoPow63) {
    whole = std::numeric_limits<int64_t>::min();
  } else {
    whole = static_cast<int64_t>(value);
  }
  return static_cast<uint16_t>(static_cast<uint64_t>(whole));
}

namespace {

void applyScalar(std::span<uint16_t> ranges, uint8_t window) {
  const size_t n = ranges.size();
  const uint64_t w = window;
  const size_t h = window / 2;
  if (n == 0 || w == 0 || n <= 2 * h) {
    return;
  }
  uint16_t* x = ranges.data();
  std::array<uint16_t, kRingSize> ring{};

  // Statistics of the first window [0, 2h].
  uint64_t s1 = 0;
  uint64_t s2 = 0;
  uint64_t tv = 0;
  for (size_t k = 0; k <= 2 * h; ++k) {
    const uint64_t v = x[k];
    ring[k & kRingMask] = x[k];
    s1 += v;
    s2 += v * v;
    if (k > 0) {
      tv += absDiff(x[k], x[k - 1]);
    }
  }

  const WindowDivider divider(w);
  // float(w) * 1000.0 in double, exact; hoisted because it never changes.
  const double noise_numerator = static_cast<double>(static_cast<float>(w)) * 1000.0;
  float gain = 1.0F;
  for (size_t c = h;; ++c) {
    const auto mean = static_cast<int64_t>(divider.divide(s1));
    const auto mean_sq = static_cast<int64_t>(divider.divide(s2));
    const auto var = static_cast<float>(mean_sq - mean * mean);
    float r = var;
    if (tv != 0) {
      r = static_cast<float>(var + noise_numerator / static_cast<float>(static_cast<int64_t>(tv)));
    }
    if (r != 0.0F) {
      gain = var / r;
    }
    // Single precision in exactly this order, nothing contracted (the unit is
    // built with -ffp-contract=off): the vector paths match value for value.
    const auto mean_f = static_cast<float>(mean);
    const float out = (mean_f - mean_f * gain) + static_cast<float>(ring[c & kRingMask]) * gain;
    x[c] = ScanSmoothingFilter::truncateToLow16(out);

    if (c + h + 1 >= n) {
      break;
    }
    // Slide: sample c - h leaves, sample c + h + 1 (still unfiltered) enters.
    const size_t enter = c + h + 1;
    const size_t leave = c - h;
    const uint16_t in = x[enter];
    ring[enter & kRingMask] = in;
    const uint16_t out_old = ring[leave & kRingMask];
    s1 += in;
    s1 -= out_old;
    s2 += static_cast<uint64_t>(in) * in;
    s2 -= static_cast<uint64_t>(out_old) * out_old;
    if (h > 0) {
      tv += absDiff(in, ring[(enter - 1) & kRingMask]);
      tv -= absDiff(ring[(leave + 1) & kRingMask], out_old);
    }
  }
}

}  // namespace

}  // namespace tavi_lidar::detail
