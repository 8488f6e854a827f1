#pragma once

// Direct transcription of the smoothing algorithm, O(n * h): per centre, the
// sums and the total variation are recomputed over the whole window of a
// working copy. The library's running-sum filter must match it value for
// value. Shared with bench/scan_filter_bench.cpp as the baseline.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tavi_lidar::reference {

// Float to integer truncation towards zero, keeping the low 16 bits; saturates
// beyond the 64-bit range and maps NaN to 0 so that no conversion is undefined.
inline uint16_t truncateToLow16(float value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= 9223372036854775808.0F) {
    return static_cast<uint16_t>(std::numeric_limits<int64_t>::max());
  }
  if (value < -9223372036854775808.0F) {
    return static_cast<uint16_t>(std::numeric_limits<int64_t>::min());
  }
  return static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

inline void filterScanSmoothly(std::vector<uint16_t>& ranges, uint8_t window) {
  const size_t n = ranges.size();
  if (n == 0) {
    return;
  }
  const std::vector<uint16_t> copy = ranges;
  const int64_t w = window;
  if (w == 0) {
    return;  // the statistics divide by the window
  }
  const size_t h = static_cast<size_t>(w / 2);
  if (h >= n || h >= n - h) {
    return;
  }
  float gain = 1.0F;  // before the first centre with r != 0
  for (size_t c = h; c <= n - h - 1; ++c) {
    uint64_t s1 = 0;
    uint64_t s2 = 0;
    for (size_t k = c - h; k <= c + h; ++k) {
      const uint64_t v = copy[k];
      s1 += v;
      s2 += v * v;
    }
    const int64_t mean = static_cast<int64_t>(s1) / w;
    const int64_t mean_sq = static_cast<int64_t>(s2) / w;
    const float var = static_cast<float>(mean_sq - mean * mean);
    float r = var;
    if (h > 0) {
      int64_t tv = 0;
      for (size_t k = c - h; k < c + h; ++k) {
        tv += std::abs(static_cast<int64_t>(copy[k + 1]) - static_cast<int64_t>(copy[k]));
      }
      if (tv != 0) {
        r = static_cast<float>(var + (static_cast<float>(w) * 1000.0 / static_cast<float>(tv)));
      }
    }
    if (r != 0.0F) {
      gain = var / r;
    }
    const float out = (static_cast<float>(mean) - static_cast<float>(mean) * gain) +
                      static_cast<float>(copy[c]) * gain;
    ranges[c] = truncateToLow16(out);
  }
}

}  // namespace tavi_lidar::reference
