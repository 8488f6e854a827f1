#pragma once

// The vector body of the smoothing filter, written once over the lane width.
//
// A vector unit defines TAVI_SIMD_TARGET (its target attribute) and a lanes
// type V, includes this header and instantiates applyLanes<V>. V gives the
// lane count kLanes, the vector types Int (int32 lanes), Double (half the
// lanes as double) and Float (float lanes) with Mask (one flag per float
// lane), and static operations on them that carry TAVI_SIMD_TARGET:
//   load(const uint16_t*)            kLanes ranges widened to Int
//   set1(int32_t | double | float)   a value in every lane
//   add, sub, mul, div               lane-wise (Int: add, sub, abs only)
//   prefixSum(Int | Double)          inclusive prefix sum over the lanes
//   lastLane(Int | Double | Float)   the last lane in every lane
//   lowHalf, highHalf(Int | Float)   the lower or upper half of the lanes as
//                                    Double
//   toFloats(Double, Double)         both halves rounded to float, joined
//   divideFloor(Double s, Double inverse)  floor(s / w), exact (see below)
//   whereZero(Int tv, Float if_zero, Float otherwise)
//   nonZero(Float) -> Mask, all(Mask)     r != 0 (unordered) per lane
//   fillGainForward(Float gain, Mask has_gain, Float carry)
//   toFloat(Int), truncate(Float) -> Int  conversion, truncation to int32
//   inInt32(Float) -> unsigned       one bit per lane whose magnitude is below
//                                    2^31 (kAllLanes when all are)
//   store(float*, Float), store(int32_t*, Int), loadInts(const int32_t*)
//   storeLow16(uint16_t*, Int)       the low 16 bits of each lane, kLanes
//                                    values
// Each operation is one step of the scalar path in the same order and
// precision, so every width gives the scalar path's values bit for bit.
//
// floor(s / w) for integers 0 <= s < 2^40 and 1 <= w <= 255: s * (1 / w) is
// within 2^-11 of the quotient, whose fraction is 0 or within [1/w, 1 - 1/w],
// so adding 2^-9 before the floor lands in the right integer.

#ifndef TAVI_SIMD_TARGET
#error "a vector unit defines TAVI_SIMD_TARGET before including this header"
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "detail/frame/scan_smoothing_filter.h"
#include "detail/frame/scan_smoothing_simd.h"

namespace tavi_lidar::detail::scan_smoothing {

namespace {

template <class V>
TAVI_SIMD_TARGET void applyLanes(std::span<uint16_t> ranges, uint8_t window) {
  using Int = typename V::Int;
  using Double = typename V::Double;
  using Float = typename V::Float;
  constexpr size_t kLanes = V::kLanes;
  static_assert(kChunkCentres % kLanes == 0);

  const size_t n = ranges.size();
  const size_t h = window / 2;
  if (n == 0 || window == 0 || n <= 2 * h) {
    return;
  }
  uint16_t* x = ranges.data();
  const size_t values = kChunkCentres + 2 * h + 1;
  // buf[j] holds the original value at c0 - h - 1 + j for the chunk starting
  // at centre c0; past the end of the input it holds 0 (lanes never stored).
  std::array<uint16_t, kChunkValues> buf;

  // The first chunk starts with a 0 before x[0], and the statistics of the
  // "centre" h - 1 are chosen so that sliding in x[2h] and out that 0 gives
  // the first window: S1 and S2 over x[0, 2h), TV over the pairs of
  // x[-1, 2h) with x[-1] = 0.
  buf[0] = 0;
  const size_t first = std::min(n, values - 1);
  std::memcpy(buf.data() + 1, x, first * sizeof(uint16_t));
  std::fill(buf.begin() + static_cast<std::ptrdiff_t>(first + 1),
            buf.begin() + static_cast<std::ptrdiff_t>(values), uint16_t{0});
  int32_t s1_start = 0;
  uint64_t s2_start = 0;
  int32_t tv_start = 0;
  for (size_t k = 0; k < 2 * h; ++k) {
    const int32_t v = x[k];
    s1_start += v;
    s2_start += static_cast<uint64_t>(v) * static_cast<uint64_t>(v);
    tv_start += k == 0 ? v : std::abs(v - static_cast<int32_t>(x[k - 1]));
  }
  Int s1_carry = V::set1(s1_start);
  Double s2_carry = V::set1(static_cast<double>(s2_start));
  Int tv_carry = V::set1(tv_start);
  Float gain_carry = V::set1(1.0F);

  const Double inverse = V::set1(1.0 / static_cast<double>(window));
  // float(w) * 1000.0 in double, as the scalar path has it.
  const Double noise_numerator = V::set1(static_cast<double>(static_cast<float>(window)) * 1000.0);

  for (size_t c0 = h; c0 < n - h; c0 += kChunkCentres) {
    if (c0 != h) {
      // Keep the originals the next windows still reach back to, then copy
      // the next ones (not yet overwritten: outputs so far end before c0).
      std::memmove(buf.data(), buf.data() + kChunkCentres, (2 * h + 1) * sizeof(uint16_t));
      const size_t from = c0 + h;
      const size_t count = std::min(kChunkCentres, n - from);
      std::memcpy(buf.data() + 2 * h + 1, x + from, count * sizeof(uint16_t));
      std::fill(buf.begin() + static_cast<std::ptrdiff_t>(2 * h + 1 + count),
                buf.begin() + static_cast<std::ptrdiff_t>(values), uint16_t{0});
    }
    const size_t centres = std::min(kChunkCentres, n - h - c0);
    for (size_t b = 0; b < centres; b += kLanes) {
      // For centre c = c0 + b + lane: p[0] = x[c - h - 1], p[2h + 1] = x[c + h].
      const uint16_t* p = buf.data() + b;
      const Int leaving = V::load(p);
      const Int after_leaving = V::load(p + 1);
      const Int centre = V::load(p + h + 1);
      const Int before_entering = V::load(p + 2 * h);
      const Int entering = V::load(p + 2 * h + 1);

      const Int s1 = V::add(V::prefixSum(V::sub(entering, leaving)), s1_carry);
      s1_carry = V::lastLane(s1);
      const Int tv_change =
          V::sub(V::abs(V::sub(entering, before_entering)), V::abs(V::sub(after_leaving, leaving)));
      const Int tv = V::add(V::prefixSum(tv_change), tv_carry);
      tv_carry = V::lastLane(tv);

      const Double in_low = V::lowHalf(entering);
      const Double in_high = V::highHalf(entering);
      const Double out_low = V::lowHalf(leaving);
      const Double out_high = V::highHalf(leaving);
      const Double s2_low =
          V::add(V::prefixSum(V::sub(V::mul(in_low, in_low), V::mul(out_low, out_low))), s2_carry);
      const Double s2_high =
          V::add(V::prefixSum(V::sub(V::mul(in_high, in_high), V::mul(out_high, out_high))),
                 V::lastLane(s2_low));
      s2_carry = V::lastLane(s2_high);

      const Double mean_low = V::divideFloor(V::lowHalf(s1), inverse);
      const Double mean_high = V::divideFloor(V::highHalf(s1), inverse);
      const Double var_low = V::sub(V::divideFloor(s2_low, inverse), V::mul(mean_low, mean_low));
      const Double var_high =
          V::sub(V::divideFloor(s2_high, inverse), V::mul(mean_high, mean_high));
      const Float var = V::toFloats(var_low, var_high);

      // r = float(double(var) + w * 1000.0 / TV), or var where TV is 0.
      const Double noise_low = V::div(noise_numerator, V::lowHalf(tv));
      const Double noise_high = V::div(noise_numerator, V::highHalf(tv));
      const Float with_noise =
          V::toFloats(V::add(V::lowHalf(var), noise_low), V::add(V::highHalf(var), noise_high));
      const Float r = V::whereZero(tv, var, with_noise);

      Float gain = V::div(var, r);
      const auto has_gain = V::nonZero(r);
      if (!V::all(has_gain)) {
        gain = V::fillGainForward(gain, has_gain, gain_carry);
      }
      gain_carry = V::lastLane(gain);

      const Float mean = V::toFloats(mean_low, mean_high);
      const Float out = V::add(V::sub(mean, V::mul(mean, gain)), V::mul(V::toFloat(centre), gain));
      Int whole = V::truncate(out);
      const unsigned in_int32 = V::inInt32(out);
      if (in_int32 != V::kAllLanes) {
        // Beyond the 32-bit range (even windows with a huge gain) or NaN:
        // the scalar truncation for those lanes.
        alignas(sizeof(Float)) std::array<float, kLanes> outs;
        alignas(sizeof(Int)) std::array<int32_t, kLanes> wholes;
        V::store(outs.data(), out);
        V::store(wholes.data(), whole);
        for (size_t lane = 0; lane < kLanes; ++lane) {
          if (((in_int32 >> lane) & 1U) == 0) {
            wholes[lane] = ScanSmoothingFilter::truncateToLow16(outs[lane]);
          }
        }
        whole = V::loadInts(wholes.data());
      }
      uint16_t* dest = x + c0 + b;
      if (centres - b >= kLanes) {
        V::storeLow16(dest, whole);
      } else {
        std::array<uint16_t, kLanes> last;
        V::storeLow16(last.data(), whole);
        std::memcpy(dest, last.data(), (centres - b) * sizeof(uint16_t));
      }
    }
  }
}

}  // namespace

}  // namespace tavi_lidar::detail::scan_smoothing
