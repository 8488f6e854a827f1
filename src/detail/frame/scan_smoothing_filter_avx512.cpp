// The smoothing filter 16 centres at a time in 512-bit vectors (AVX-512F
// only): the lane operations of the shared vector body. Compiled with
// -ffp-contract=off; only the functions below carry the target, so nothing of
// this unit runs on a CPU without it unless ScanSmoothingFilter::available
// said so.

#include "detail/frame/scan_smoothing_simd.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12 takes the deliberately undefined vectors inside its own intrinsics
// (_mm512_undefined_*) for uninitialised uses once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#define TAVI_SIMD_TARGET __attribute__((target("avx512f")))

#include "detail/frame/scan_smoothing_vector_body.h"

namespace tavi_lidar::detail::scan_smoothing {

namespace {

struct Avx512Lanes {
  static constexpr size_t kLanes = 16;
  static constexpr unsigned kAllLanes = 0xFFFF;
  using Int = __m512i;
  using Double = __m512d;
  using Float = __m512;
  using Mask = __mmask16;

  TAVI_SIMD_TARGET static Int load(const uint16_t* p) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  TAVI_SIMD_TARGET static Int loadInts(const int32_t* p) { return _mm512_load_si512(p); }
  TAVI_SIMD_TARGET static void store(int32_t* p, Int v) { _mm512_store_si512(p, v); }
  TAVI_SIMD_TARGET static void store(float* p, Float v) { _mm512_store_ps(p, v); }
  TAVI_SIMD_TARGET static void storeLow16(uint16_t* p, Int v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(v));
  }

  TAVI_SIMD_TARGET static Int set1(int32_t v) { return _mm512_set1_epi32(v); }
  TAVI_SIMD_TARGET static Double set1(double v) { return _mm512_set1_pd(v); }
  TAVI_SIMD_TARGET static Float set1(float v) { return _mm512_set1_ps(v); }

  TAVI_SIMD_TARGET static Int add(Int a, Int b) { return _mm512_add_epi32(a, b); }
  TAVI_SIMD_TARGET static Int sub(Int a, Int b) { return _mm512_sub_epi32(a, b); }
  TAVI_SIMD_TARGET static Int abs(Int a) { return _mm512_abs_epi32(a); }
  TAVI_SIMD_TARGET static Double add(Double a, Double b) { return _mm512_add_pd(a, b); }
  TAVI_SIMD_TARGET static Double sub(Double a, Double b) { return _mm512_sub_pd(a, b); }
  TAVI_SIMD_TARGET static Double mul(Double a, Double b) { return _mm512_mul_pd(a, b); }
  TAVI_SIMD_TARGET static Double div(Double a, Double b) { return _mm512_div_pd(a, b); }
  TAVI_SIMD_TARGET static Float add(Float a, Float b) { return _mm512_add_ps(a, b); }
  TAVI_SIMD_TARGET static Float sub(Float a, Float b) { return _mm512_sub_ps(a, b); }
  TAVI_SIMD_TARGET static Float mul(Float a, Float b) { return _mm512_mul_ps(a, b); }
  TAVI_SIMD_TARGET static Float div(Float a, Float b) { return _mm512_div_ps(a, b); }

  // Lane i becomes v[i - k], lanes below k become 0.
  template <int k>
  TAVI_SIMD_TARGET static Int shiftUp(Int v) {
    return _mm512_alignr_epi32(v, _mm512_setzero_si512(), 16 - k);
  }
  template <int k>
  TAVI_SIMD_TARGET static Double shiftUp(Double v) {
    return _mm512_castsi512_pd(
        _mm512_alignr_epi64(_mm512_castpd_si512(v), _mm512_setzero_si512(), 8 - k));
  }
  TAVI_SIMD_TARGET static Int prefixSum(Int v) {
    v = _mm512_add_epi32(v, shiftUp<1>(v));
    v = _mm512_add_epi32(v, shiftUp<2>(v));
    v = _mm512_add_epi32(v, shiftUp<4>(v));
    return _mm512_add_epi32(v, shiftUp<8>(v));
  }
  // Exact: every partial sum is an integer below 2^53.
  TAVI_SIMD_TARGET static Double prefixSum(Double v) {
    v = _mm512_add_pd(v, shiftUp<1>(v));
    v = _mm512_add_pd(v, shiftUp<2>(v));
    return _mm512_add_pd(v, shiftUp<4>(v));
  }

  TAVI_SIMD_TARGET static Int lastLane(Int v) {
    return _mm512_permutexvar_epi32(_mm512_set1_epi32(15), v);
  }
  TAVI_SIMD_TARGET static Double lastLane(Double v) {
    return _mm512_permutexvar_pd(_mm512_set1_epi64(7), v);
  }
  TAVI_SIMD_TARGET static Float lastLane(Float v) {
    return _mm512_permutexvar_ps(_mm512_set1_epi32(15), v);
  }

  TAVI_SIMD_TARGET static Double lowHalf(Int v) {
    return _mm512_cvtepi32_pd(_mm512_castsi512_si256(v));
  }
  TAVI_SIMD_TARGET static Double highHalf(Int v) {
    return _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1));
  }
  TAVI_SIMD_TARGET static Double lowHalf(Float v) {
    return _mm512_cvtps_pd(_mm512_castps512_ps256(v));
  }
  TAVI_SIMD_TARGET static Double highHalf(Float v) {
    return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  }
  TAVI_SIMD_TARGET static Float toFloats(Double low, Double high) {
    const __m512d joined =
        _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(low))),
                           _mm256_castps_pd(_mm512_cvtpd_ps(high)), 1);
    return _mm512_castpd_ps(joined);
  }
  TAVI_SIMD_TARGET static Float toFloat(Int v) { return _mm512_cvtepi32_ps(v); }
  TAVI_SIMD_TARGET static Int truncate(Float v) { return _mm512_cvttps_epi32(v); }

  TAVI_SIMD_TARGET static Double divideFloor(Double s, Double inverse) {
    const __m512d biased = _mm512_add_pd(_mm512_mul_pd(s, inverse), _mm512_set1_pd(0x1p-9));
    return _mm512_roundscale_pd(biased, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }

  TAVI_SIMD_TARGET static Float whereZero(Int tv, Float if_zero, Float otherwise) {
    return _mm512_mask_mov_ps(if_zero, _mm512_test_epi32_mask(tv, tv), otherwise);
  }
  TAVI_SIMD_TARGET static Mask nonZero(Float v) {
    return _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_NEQ_UQ);
  }
  TAVI_SIMD_TARGET static bool all(Mask m) { return m == kAllLanes; }
  TAVI_SIMD_TARGET static unsigned inInt32(Float v) {
    return _mm512_cmp_ps_mask(_mm512_abs_ps(v), _mm512_set1_ps(2147483648.0F), _CMP_LT_OQ);
  }

  // One doubling step of the forward fill below: lanes move up by k.
  template <int k>
  TAVI_SIMD_TARGET static void fillStep(Float& gain, Mask& has_gain, Float carry) {
    const __m512 earlier = _mm512_castsi512_ps(
        _mm512_alignr_epi32(_mm512_castps_si512(gain), _mm512_castps_si512(carry), 16 - k));
    gain = _mm512_mask_mov_ps(earlier, has_gain, gain);
    const unsigned has = has_gain;
    has_gain = static_cast<Mask>(has | (has << k) | ((1U << k) - 1U));
  }
  // Where r is 0 the gain of the previous centre holds: lanes without a gain
  // of their own take the nearest earlier one, the first lanes the last gain
  // of the previous block (carry, in every lane).
  TAVI_SIMD_TARGET static Float fillGainForward(Float gain, Mask has_gain, Float carry) {
    fillStep<1>(gain, has_gain, carry);
    fillStep<2>(gain, has_gain, carry);
    fillStep<4>(gain, has_gain, carry);
    fillStep<8>(gain, has_gain, carry);
    // The steps reach 15 lanes back: the last lane may still want the carry.
    return _mm512_mask_mov_ps(carry, has_gain, gain);
  }
};

}  // namespace

TAVI_SIMD_TARGET void applyAvx512(std::span<uint16_t> ranges, uint8_t window) {
  applyLanes<Avx512Lanes>(ranges, window);
}

}  // namespace tavi_lidar::detail::scan_smoothing

#endif
