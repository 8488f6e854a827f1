#pragma once

#include <cstdint>
#include <span>

namespace tavi_lidar::detail {

// Edge-preserving adaptive smoothing of a range array, in place.
//
// For each centre c with h = window / 2 samples on both sides, from the
// original (unfiltered) values of its window:
//   mean = S1 / window, meanSq = S2 / window  (integer division: the divisor is
//          the window itself, also for an even window of window + 1 samples)
//   var  = meanSq - mean^2, as float
//   r    = var + window * 1000 / TV  (TV = total variation of the window; the
//          noise term is evaluated in double and r rounded to float once),
//          or var when TV is 0
//   gain = var / r, kept from the previous centre when r is 0; it starts at 1,
//          so until a window yields a gain a sample passes unchanged (for an
//          odd window that case is a flat window, whose output is its own
//          value for any gain)
//   out  = (mean - mean * gain) + x_c * gain, in float, truncated towards zero
//          and stored as its low 16 bits.
// A window of 0 (no neighbourhood to divide by) and arrays of at most 2h
// values are left unchanged.
//
// The window statistics are running sums updated in O(1) per centre, so a call
// costs O(n) whatever the window; the original values still needed after
// their slot was overwritten are kept in a small ring, so nothing is
// allocated.
//
// Three implementations give the same values bit for bit: the scalar one
// above, and AVX2 and AVX-512 ones that slide 8 or 16 centres at a time: one
// body over the lane width (scan_smoothing_vector_body.h), instantiated with
// the lane operations of scan_smoothing_filter_avx2.cpp and
// scan_smoothing_filter_avx512.cpp.
// apply() takes the widest one the CPU and the operating system support, asked
// once through __builtin_cpu_supports; the vector functions carry target
// attributes, so the rest of the library stays baseline x86-64 and runs
// anywhere. All three units are compiled with -ffp-contract=off: a fused
// multiply-add would round once where the filter rounds twice.
class ScanSmoothingFilter {
 public:
  enum class Path : uint8_t { kScalar, kAvx2, kAvx512 };

  static void apply(std::span<uint16_t> ranges, uint8_t window);
  // Runs the given path, the scalar one where the CPU lacks it (for tests and
  // benchmarks).
  static void apply(std::span<uint16_t> ranges, uint8_t window, Path path);

  static bool available(Path path);
  static Path fastestAvailable();

  // Truncation towards zero keeping the low 16 bits, defined for every float:
  // values beyond the 64-bit range saturate first and NaN gives 0.
  static uint16_t truncateToLow16(float value);
};

}  // namespace tavi_lidar::detail
