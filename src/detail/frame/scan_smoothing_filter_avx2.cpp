// The smoothing filter 8 centres at a time in 256-bit vectors (AVX2): the
// lane operations of the shared vector body. Compiled with -ffp-contract=off;
// only the functions below carry the target, so nothing of this unit runs on
// a CPU without it unless ScanSmoothingFilter::available said so.

#include "detail/frame/scan_smoothing_simd.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define TAVI_SIMD_TARGET __attribute__((target("avx2")))

#include "detail/frame/scan_smoothing_vector_body.h"

namespace tavi_lidar::detail::scan_smoothing {

namespace {

struct Avx2Lanes {
  static constexpr size_t kLanes = 8;
  static constexpr unsigned kAllLanes = 0xFF;
  using Int = __m256i;
  using Double = __m256d;
  using Float = __m256;
  using Mask = __m256;  // all ones in a lane where set

  TAVI_SIMD_TARGET static Int load(const uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  TAVI_SIMD_TARGET static Int loadInts(const int32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  TAVI_SIMD_TARGET static void store(int32_t* p, Int v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
  }
  TAVI_SIMD_TARGET static void store(float* p, Float v) { _mm256_store_ps(p, v); }
  // Low 16 bits of each lane (packus saturates, so clear the rest first).
  TAVI_SIMD_TARGET static void storeLow16(uint16_t* p, Int v) {
    const __m256i low16 = _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));
    const __m128i packed =
        _mm_packus_epi32(_mm256_castsi256_si128(low16), _mm256_extracti128_si256(low16, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
  }

  TAVI_SIMD_TARGET static Int set1(int32_t v) { return _mm256_set1_epi32(v); }
  TAVI_SIMD_TARGET static Double set1(double v) { return _mm256_set1_pd(v); }
  TAVI_SIMD_TARGET static Float set1(float v) { return _mm256_set1_ps(v); }

  TAVI_SIMD_TARGET static Int add(Int a, Int b) { return _mm256_add_epi32(a, b); }
  TAVI_SIMD_TARGET static Int sub(Int a, Int b) { return _mm256_sub_epi32(a, b); }
  TAVI_SIMD_TARGET static Int abs(Int a) { return _mm256_abs_epi32(a); }
  TAVI_SIMD_TARGET static Double add(Double a, Double b) { return _mm256_add_pd(a, b); }
  TAVI_SIMD_TARGET static Double sub(Double a, Double b) { return _mm256_sub_pd(a, b); }
  TAVI_SIMD_TARGET static Double mul(Double a, Double b) { return _mm256_mul_pd(a, b); }
  TAVI_SIMD_TARGET static Double div(Double a, Double b) { return _mm256_div_pd(a, b); }
  TAVI_SIMD_TARGET static Float add(Float a, Float b) { return _mm256_add_ps(a, b); }
  TAVI_SIMD_TARGET static Float sub(Float a, Float b) { return _mm256_sub_ps(a, b); }
  TAVI_SIMD_TARGET static Float mul(Float a, Float b) { return _mm256_mul_ps(a, b); }
  TAVI_SIMD_TARGET static Float div(Float a, Float b) { return _mm256_div_ps(a, b); }

  TAVI_SIMD_TARGET static Int prefixSum(Int v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    // The upper half adds the last lane of the lower half.
    const __m256i low_total = _mm256_shuffle_epi32(v, 0xFF);
    return _mm256_add_epi32(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
  }
  // Exact: every partial sum is an integer below 2^53.
  TAVI_SIMD_TARGET static Double prefixSum(Double v) {
    const __m256d zero = _mm256_setzero_pd();
    v = _mm256_add_pd(v, _mm256_blend_pd(_mm256_permute4x64_pd(v, 0x90), zero, 0x1));
    return _mm256_add_pd(v, _mm256_permute2f128_pd(v, v, 0x08));
  }

  TAVI_SIMD_TARGET static Int lastLane(Int v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7));
  }
  TAVI_SIMD_TARGET static Double lastLane(Double v) { return _mm256_permute4x64_pd(v, 0xFF); }
  TAVI_SIMD_TARGET static Float lastLane(Float v) {
    return _mm256_permutevar8x32_ps(v, _mm256_set1_epi32(7));
  }

  TAVI_SIMD_TARGET static Double lowHalf(Int v) {
    return _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
  }
  TAVI_SIMD_TARGET static Double highHalf(Int v) {
    return _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
  }
  TAVI_SIMD_TARGET static Double lowHalf(Float v) {
    return _mm256_cvtps_pd(_mm256_castps256_ps128(v));
  }
  TAVI_SIMD_TARGET static Double highHalf(Float v) {
    return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
  }
  TAVI_SIMD_TARGET static Float toFloats(Double low, Double high) {
    return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
  }
  TAVI_SIMD_TARGET static Float toFloat(Int v) { return _mm256_cvtepi32_ps(v); }
  TAVI_SIMD_TARGET static Int truncate(Float v) { return _mm256_cvttps_epi32(v); }

  TAVI_SIMD_TARGET static Double divideFloor(Double s, Double inverse) {
    return _mm256_floor_pd(_mm256_add_pd(_mm256_mul_pd(s, inverse), _mm256_set1_pd(0x1p-9)));
  }

  TAVI_SIMD_TARGET static Float whereZero(Int tv, Float if_zero, Float otherwise) {
    const __m256 tv_zero = _mm256_castsi256_ps(_mm256_cmpeq_epi32(tv, _mm256_setzero_si256()));
    return _mm256_blendv_ps(otherwise, if_zero, tv_zero);
  }
  TAVI_SIMD_TARGET static Mask nonZero(Float v) {
    return _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NEQ_UQ);
  }
  TAVI_SIMD_TARGET static bool all(Mask m) {
    return static_cast<unsigned>(_mm256_movemask_ps(m)) == kAllLanes;
  }
  TAVI_SIMD_TARGET static unsigned inInt32(Float v) {
    const __m256 magnitude = _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
    return static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_cmp_ps(magnitude, _mm256_set1_ps(2147483648.0F), _CMP_LT_OQ)));
  }

  // One doubling step of the forward fill below: lanes move up by k.
  template <int k>
  TAVI_SIMD_TARGET static void fillStep(Float& gain, Mask& has_gain, Float carry) {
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
  // Where r is 0 the gain of the previous centre holds: lanes without a gain
  // of their own take the nearest earlier one, the first lanes the last gain
  // of the previous block (carry, in every lane).
  TAVI_SIMD_TARGET static Float fillGainForward(Float gain, Mask has_gain, Float carry) {
    fillStep<1>(gain, has_gain, carry);
    fillStep<2>(gain, has_gain, carry);
    fillStep<4>(gain, has_gain, carry);
    // The steps reach 7 lanes back: the last lane may still want the carry.
    return _mm256_blendv_ps(carry, gain, has_gain);
  }
};

}  // namespace

TAVI_SIMD_TARGET void applyAvx2(std::span<uint16_t> ranges, uint8_t window) {
  applyLanes<Avx2Lanes>(ranges, window);
}

}  // namespace tavi_lidar::detail::scan_smoothing

#endif
