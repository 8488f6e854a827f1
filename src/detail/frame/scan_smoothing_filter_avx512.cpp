// The smoothing filter 16 centres at a time in 512-bit vectors (AVX-512F
// only). Compiled with -ffp-contract=off; only the functions below carry the
// target, so nothing of this unit runs on a CPU without it unless
// ScanSmoothingFilter::available said so.

#include "detail/frame/scan_smoothing_simd.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12 takes the deliberately undefined vectors inside its own intrinsics
// (_mm512_undefined_*) for uninitialised uses once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "detail/frame/scan_smoothing_filter.h"

#define TAVI_TARGET_AVX512 __attribute__((target("avx512f")))

namespace tavi_lidar::detail::scan_smoothing {

namespace {

constexpr size_t kLanes = 16;

// Lane i becomes v[i - k], lanes below k become 0.
template <int k>
TAVI_TARGET_AVX512 inline __m512i shiftUp32(__m512i v) {
  return _mm512_alignr_epi32(v, _mm512_setzero_si512(), 16 - k);
}

template <int k>
TAVI_TARGET_AVX512 inline __m512d shiftUp64(__m512d v) {
  return _mm512_castsi512_pd(
      _mm512_alignr_epi64(_mm512_castpd_si512(v), _mm512_setzero_si512(), 8 - k));
}

// Inclusive prefix sum over the lanes.
TAVI_TARGET_AVX512 inline __m512i prefixSum(__m512i v) {
  v = _mm512_add_epi32(v, shiftUp32<1>(v));
  v = _mm512_add_epi32(v, shiftUp32<2>(v));
  v = _mm512_add_epi32(v, shiftUp32<4>(v));
  return _mm512_add_epi32(v, shiftUp32<8>(v));
}

// Exact: every partial sum is an integer below 2^53.
TAVI_TARGET_AVX512 inline __m512d prefixSum(__m512d v) {
  v = _mm512_add_pd(v, shiftUp64<1>(v));
  v = _mm512_add_pd(v, shiftUp64<2>(v));
  return _mm512_add_pd(v, shiftUp64<4>(v));
}

TAVI_TARGET_AVX512 inline __m512i lastLane(__m512i v) {
  return _mm512_permutexvar_epi32(_mm512_set1_epi32(15), v);
}

TAVI_TARGET_AVX512 inline __m512d lastLane(__m512d v) {
  return _mm512_permutexvar_pd(_mm512_set1_epi64(7), v);
}

TAVI_TARGET_AVX512 inline __m512i load16(const uint16_t* p) {
  return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

TAVI_TARGET_AVX512 inline __m512d lowHalf(__m512i v) {
  return _mm512_cvtepi32_pd(_mm512_castsi512_si256(v));
}

TAVI_TARGET_AVX512 inline __m512d highHalf(__m512i v) {
  return _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1));
}

// Rounds each double to float and puts the halves together.
TAVI_TARGET_AVX512 inline __m512 toFloats(__m512d low, __m512d high) {
  const __m512d joined =
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(low))),
                         _mm256_castps_pd(_mm512_cvtpd_ps(high)), 1);
  return _mm512_castpd_ps(joined);
}

// floor(s / w) for integers 0 <= s < 2^40 and 1 <= w <= 255: s * (1 / w) is
// within 2^-11 of the quotient, whose fraction is 0 or within [1/w, 1 - 1/w],
// so adding 2^-9 before the floor lands in the right integer.
TAVI_TARGET_AVX512 inline __m512d divideFloor(__m512d s, __m512d inverse) {
  const __m512d biased = _mm512_add_pd(_mm512_mul_pd(s, inverse), _mm512_set1_pd(0x1p-9));
  return _mm512_roundscale_pd(biased, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
}

// One doubling step of the forward fill below.
template <int k>
TAVI_TARGET_AVX512 inline void fillStep(__m512& gain, __mmask16& has_gain, __m512 carry) {
  const __m512 earlier = _mm512_castsi512_ps(
      _mm512_alignr_epi32(_mm512_castps_si512(gain), _mm512_castps_si512(carry), 16 - k));
  gain = _mm512_mask_mov_ps(earlier, has_gain, gain);
  const unsigned has = has_gain;
  has_gain = static_cast<__mmask16>(has | (has << k) | ((1U << k) - 1U));
}

// Where r is 0 the gain of the previous centre holds: lanes without a gain of
// their own take the nearest earlier one, the first lanes the last gain of
// the previous block (carry, in every lane).
TAVI_TARGET_AVX512 inline __m512 fillGainForward(__m512 gain, __mmask16 has_gain, __m512 carry) {
  fillStep<1>(gain, has_gain, carry);
  fillStep<2>(gain, has_gain, carry);
  fillStep<4>(gain, has_gain, carry);
  fillStep<8>(gain, has_gain, carry);
  // The steps reach 15 lanes back: the last lane may still want the carry.
  return _mm512_mask_mov_ps(carry, has_gain, gain);
}

}  // namespace

TAVI_TARGET_AVX512 void applyAvx512(std::span<uint16_t> ranges, uint8_t window) {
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
  __m512i s1_carry = _mm512_set1_epi32(s1_start);
  __m512d s2_carry = _mm512_set1_pd(static_cast<double>(s2_start));
  __m512i tv_carry = _mm512_set1_epi32(tv_start);
  __m512 gain_carry = _mm512_set1_ps(1.0F);

  const __m512d inverse = _mm512_set1_pd(1.0 / static_cast<double>(window));
  // float(w) * 1000.0 in double, as the scalar path has it.
  const __m512d noise_numerator =
      _mm512_set1_pd(static_cast<double>(static_cast<float>(window)) * 1000.0);
  const __m512 zero = _mm512_setzero_ps();
  const __m512 two_pow_31 = _mm512_set1_ps(2147483648.0F);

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
      const __m512i leaving = load16(p);
      const __m512i after_leaving = load16(p + 1);
      const __m512i centre = load16(p + h + 1);
      const __m512i before_entering = load16(p + 2 * h);
      const __m512i entering = load16(p + 2 * h + 1);

      const __m512i s1 = _mm512_add_epi32(prefixSum(_mm512_sub_epi32(entering, leaving)), s1_carry);
      s1_carry = lastLane(s1);
      const __m512i tv_change =
          _mm512_sub_epi32(_mm512_abs_epi32(_mm512_sub_epi32(entering, before_entering)),
                           _mm512_abs_epi32(_mm512_sub_epi32(after_leaving, leaving)));
      const __m512i tv = _mm512_add_epi32(prefixSum(tv_change), tv_carry);
      tv_carry = lastLane(tv);

      const __m512d in_low = lowHalf(entering);
      const __m512d in_high = highHalf(entering);
      const __m512d out_low = lowHalf(leaving);
      const __m512d out_high = highHalf(leaving);
      const __m512d s2_low = _mm512_add_pd(
          prefixSum(_mm512_sub_pd(_mm512_mul_pd(in_low, in_low), _mm512_mul_pd(out_low, out_low))),
          s2_carry);
      const __m512d s2_high =
          _mm512_add_pd(prefixSum(_mm512_sub_pd(_mm512_mul_pd(in_high, in_high),
                                                _mm512_mul_pd(out_high, out_high))),
                        lastLane(s2_low));
      s2_carry = lastLane(s2_high);

      const __m512d mean_low = divideFloor(lowHalf(s1), inverse);
      const __m512d mean_high = divideFloor(highHalf(s1), inverse);
      const __m512d var_low =
          _mm512_sub_pd(divideFloor(s2_low, inverse), _mm512_mul_pd(mean_low, mean_low));
      const __m512d var_high =
          _mm512_sub_pd(divideFloor(s2_high, inverse), _mm512_mul_pd(mean_high, mean_high));
      const __m512 var = toFloats(var_low, var_high);

      // r = float(double(var) + w * 1000.0 / TV), or var where TV is 0.
      const __m512d noise_low = _mm512_div_pd(noise_numerator, lowHalf(tv));
      const __m512d noise_high = _mm512_div_pd(noise_numerator, highHalf(tv));
      const __m512 with_noise = toFloats(
          _mm512_add_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(var)), noise_low),
          _mm512_add_pd(
              _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(var), 1))),
              noise_high));
      const __mmask16 tv_nonzero = _mm512_test_epi32_mask(tv, tv);
      const __m512 r = _mm512_mask_mov_ps(var, tv_nonzero, with_noise);

      __m512 gain = _mm512_div_ps(var, r);
      const __mmask16 has_gain = _mm512_cmp_ps_mask(r, zero, _CMP_NEQ_UQ);
      if (has_gain != 0xFFFF) {
        gain = fillGainForward(gain, has_gain, gain_carry);
      }
      gain_carry = _mm512_permutexvar_ps(_mm512_set1_epi32(15), gain);

      const __m512 mean = toFloats(mean_low, mean_high);
      const __m512 out = _mm512_add_ps(_mm512_sub_ps(mean, _mm512_mul_ps(mean, gain)),
                                       _mm512_mul_ps(_mm512_cvtepi32_ps(centre), gain));
      __m512i whole = _mm512_cvttps_epi32(out);
      const __mmask16 in_int32 = _mm512_cmp_ps_mask(_mm512_abs_ps(out), two_pow_31, _CMP_LT_OQ);
      if (in_int32 != 0xFFFF) {
        // Beyond the 32-bit range (even windows with a huge gain) or NaN:
        // the scalar truncation for those lanes.
        alignas(64) std::array<float, kLanes> outs;
        alignas(64) std::array<int32_t, kLanes> wholes;
        _mm512_store_ps(outs.data(), out);
        _mm512_store_si512(wholes.data(), whole);
        for (size_t lane = 0; lane < kLanes; ++lane) {
          if (((in_int32 >> lane) & 1U) == 0) {
            wholes[lane] = ScanSmoothingFilter::truncateToLow16(outs[lane]);
          }
        }
        whole = _mm512_load_si512(wholes.data());
      }
      const __m256i packed = _mm512_cvtepi32_epi16(whole);
      uint16_t* dest = x + c0 + b;
      if (centres - b >= kLanes) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest), packed);
      } else {
        alignas(32) std::array<uint16_t, kLanes> last;
        _mm256_store_si256(reinterpret_cast<__m256i*>(last.data()), packed);
        std::memcpy(dest, last.data(), (centres - b) * sizeof(uint16_t));
      }
    }
  }
}

}  // namespace tavi_lidar::detail::scan_smoothing

#endif
