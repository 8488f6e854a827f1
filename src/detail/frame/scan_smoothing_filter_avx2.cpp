// The smoothing filter 8 centres at a time in 256-bit vectors (AVX2).
// Compiled with -ffp-contract=off; only the functions below carry the target,
// so nothing of this unit runs on a CPU without it unless
// ScanSmoothingFilter::available said so.

#include "detail/frame/scan_smoothing_simd.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "detail/frame/scan_smoothing_filter.h"

#define TAVI_TARGET_AVX2 __attribute__((target("avx2")))

namespace tavi_lidar::detail::scan_smoothing {

namespace {

constexpr size_t kLanes = 8;

// Inclusive prefix sum over the lanes.
TAVI_TARGET_AVX2 inline __m256i prefixSum(__m256i v) {
  v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
  v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
  // The upper half adds the last lane of the lower half.
  const __m256i low_total = _mm256_shuffle_epi32(v, 0xFF);
  return _mm256_add_epi32(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
}

// Exact: every partial sum is an integer below 2^53.
TAVI_TARGET_AVX2 inline __m256d prefixSum(__m256d v) {
  const __m256d zero = _mm256_setzero_pd();
  v = _mm256_add_pd(v, _mm256_blend_pd(_mm256_permute4x64_pd(v, 0x90), zero, 0x1));
  return _mm256_add_pd(v, _mm256_permute2f128_pd(v, v, 0x08));
}

TAVI_TARGET_AVX2 inline __m256i lastLane(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7));
}

TAVI_TARGET_AVX2 inline __m256d lastLane(__m256d v) {
  return _mm256_permute4x64_pd(v, 0xFF);
}

TAVI_TARGET_AVX2 inline __m256i load8(const uint16_t* p) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

TAVI_TARGET_AVX2 inline __m256d lowHalf(__m256i v) {
  return _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
}

TAVI_TARGET_AVX2 inline __m256d highHalf(__m256i v) {
  return _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
}

// Rounds each double to float and puts the halves together.
TAVI_TARGET_AVX2 inline __m256 toFloats(__m256d low, __m256d high) {
  return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
}

// floor(s / w) for integers 0 <= s < 2^40 and 1 <= w <= 255: s * (1 / w) is
// within 2^-11 of the quotient, whose fraction is 0 or within [1/w, 1 - 1/w],
// so adding 2^-9 before the floor lands in the right integer.
TAVI_TARGET_AVX2 inline __m256d divideFloor(__m256d s, __m256d inverse) {
  return _mm256_floor_pd(_mm256_add_pd(_mm256_mul_pd(s, inverse), _mm256_set1_pd(0x1p-9)));
}

// One doubling step of the forward fill below: lanes move up by k.
template <int k>
TAVI_TARGET_AVX2 inline void fillStep(__m256& gain, __m256& has_gain, __m256 carry) {
  constexpr int kFromCarry = (1 << k) - 1;
  constexpr auto from = [](int lane) { return lane < k ? 0 : lane - k; };
  const __m256i up =
      _mm256_setr_epi32(from(0), from(1), from(2), from(3), from(4), from(5), from(6), from(7));
  const __m256 earlier = _mm256_blend_ps(_mm256_permutevar8x32_ps(gain, up), carry, kFromCarry);
  const __m256 earlier_has =
      _mm256_blend_ps(_mm256_permutevar8x32_ps(has_gain, up),
                      _mm256_castsi256_ps(_mm256_set1_epi32(-1)), kFromCarry);
  gain = _mm256_blendv_ps(earlier, gain, has_gain);
  has_gain = _mm256_or_ps(has_gain, earlier_has);
}

// Where r is 0 the gain of the previous centre holds: lanes without a gain of
// their own take the nearest earlier one, the first lanes the last gain of
// the previous block (carry, in every lane).
TAVI_TARGET_AVX2 inline __m256 fillGainForward(__m256 gain, __m256 has_gain, __m256 carry) {
  fillStep<1>(gain, has_gain, carry);
  fillStep<2>(gain, has_gain, carry);
  fillStep<4>(gain, has_gain, carry);
  // The steps reach 7 lanes back: the last lane may still want the carry.
  return _mm256_blendv_ps(carry, gain, has_gain);
}

}  // namespace

TAVI_TARGET_AVX2 void applyAvx2(std::span<uint16_t> ranges, uint8_t window) {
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
  __m256i s1_carry = _mm256_set1_epi32(s1_start);
  __m256d s2_carry = _mm256_set1_pd(static_cast<double>(s2_start));
  __m256i tv_carry = _mm256_set1_epi32(tv_start);
  __m256 gain_carry = _mm256_set1_ps(1.0F);

  const __m256d inverse = _mm256_set1_pd(1.0 / static_cast<double>(window));
  // float(w) * 1000.0 in double, as the scalar path has it.
  const __m256d noise_numerator =
      _mm256_set1_pd(static_cast<double>(static_cast<float>(window)) * 1000.0);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 two_pow_31 = _mm256_set1_ps(2147483648.0F);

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
      const __m256i leaving = load8(p);
      const __m256i after_leaving = load8(p + 1);
      const __m256i centre = load8(p + h + 1);
      const __m256i before_entering = load8(p + 2 * h);
      const __m256i entering = load8(p + 2 * h + 1);

      const __m256i s1 = _mm256_add_epi32(prefixSum(_mm256_sub_epi32(entering, leaving)), s1_carry);
      s1_carry = lastLane(s1);
      const __m256i tv_change =
          _mm256_sub_epi32(_mm256_abs_epi32(_mm256_sub_epi32(entering, before_entering)),
                           _mm256_abs_epi32(_mm256_sub_epi32(after_leaving, leaving)));
      const __m256i tv = _mm256_add_epi32(prefixSum(tv_change), tv_carry);
      tv_carry = lastLane(tv);

      const __m256d in_low = lowHalf(entering);
      const __m256d in_high = highHalf(entering);
      const __m256d out_low = lowHalf(leaving);
      const __m256d out_high = highHalf(leaving);
      const __m256d s2_low = _mm256_add_pd(
          prefixSum(_mm256_sub_pd(_mm256_mul_pd(in_low, in_low), _mm256_mul_pd(out_low, out_low))),
          s2_carry);
      const __m256d s2_high =
          _mm256_add_pd(prefixSum(_mm256_sub_pd(_mm256_mul_pd(in_high, in_high),
                                                _mm256_mul_pd(out_high, out_high))),
                        lastLane(s2_low));
      s2_carry = lastLane(s2_high);

      const __m256d mean_low = divideFloor(lowHalf(s1), inverse);
      const __m256d mean_high = divideFloor(highHalf(s1), inverse);
      const __m256d var_low =
          _mm256_sub_pd(divideFloor(s2_low, inverse), _mm256_mul_pd(mean_low, mean_low));
      const __m256d var_high =
          _mm256_sub_pd(divideFloor(s2_high, inverse), _mm256_mul_pd(mean_high, mean_high));
      const __m256 var = toFloats(var_low, var_high);

      // r = float(double(var) + w * 1000.0 / TV), or var where TV is 0.
      const __m256d noise_low = _mm256_div_pd(noise_numerator, lowHalf(tv));
      const __m256d noise_high = _mm256_div_pd(noise_numerator, highHalf(tv));
      const __m256 with_noise =
          toFloats(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(var)), noise_low),
                   _mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(var, 1)), noise_high));
      const __m256 tv_zero = _mm256_castsi256_ps(_mm256_cmpeq_epi32(tv, _mm256_setzero_si256()));
      const __m256 r = _mm256_blendv_ps(with_noise, var, tv_zero);

      __m256 gain = _mm256_div_ps(var, r);
      const __m256 has_gain = _mm256_cmp_ps(r, zero, _CMP_NEQ_UQ);
      if (_mm256_movemask_ps(has_gain) != 0xFF) {
        gain = fillGainForward(gain, has_gain, gain_carry);
      }
      gain_carry = _mm256_permutevar8x32_ps(gain, _mm256_set1_epi32(7));

      const __m256 mean = toFloats(mean_low, mean_high);
      const __m256 out = _mm256_add_ps(_mm256_sub_ps(mean, _mm256_mul_ps(mean, gain)),
                                       _mm256_mul_ps(_mm256_cvtepi32_ps(centre), gain));
      __m256i whole = _mm256_cvttps_epi32(out);
      const __m256 magnitude =
          _mm256_and_ps(out, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
      const int in_int32 = _mm256_movemask_ps(_mm256_cmp_ps(magnitude, two_pow_31, _CMP_LT_OQ));
      if (in_int32 != 0xFF) {
        // Beyond the 32-bit range (even windows with a huge gain) or NaN:
        // the scalar truncation for those lanes.
        alignas(32) std::array<float, kLanes> outs;
        alignas(32) std::array<int32_t, kLanes> wholes;
        _mm256_store_ps(outs.data(), out);
        _mm256_store_si256(reinterpret_cast<__m256i*>(wholes.data()), whole);
        for (size_t lane = 0; lane < kLanes; ++lane) {
          if (((static_cast<unsigned>(in_int32) >> lane) & 1U) == 0) {
            wholes[lane] = ScanSmoothingFilter::truncateToLow16(outs[lane]);
          }
        }
        whole = _mm256_load_si256(reinterpret_cast<const __m256i*>(wholes.data()));
      }
      // Low 16 bits of each lane (packus saturates, so clear the rest first).
      const __m256i low16 = _mm256_and_si256(whole, _mm256_set1_epi32(0xFFFF));
      const __m128i packed =
          _mm_packus_epi32(_mm256_castsi256_si128(low16), _mm256_extracti128_si256(low16, 1));
      uint16_t* dest = x + c0 + b;
      if (centres - b >= kLanes) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), packed);
      } else {
        alignas(16) std::array<uint16_t, kLanes> last;
        _mm_store_si128(reinterpret_cast<__m128i*>(last.data()), packed);
        std::memcpy(dest, last.data(), (centres - b) * sizeof(uint16_t));
      }
    }
  }
}

}  // namespace tavi_lidar::detail::scan_smoothing

#endif
