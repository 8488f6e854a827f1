/*
 * Decodes the scan points of one revolution from big-endian bytes into a buffer with ranges in
 * front and intensities behind. append() joins points split between calls and passes whole ones to
 * take(), which makes room through reserve() and decodes them in place. release() closes the gap
 * between the two arrays and gives the buffer away; reset() keeps it for reuse.
 */
#include "detail/device/revolution_points.h"

#include <tavi_lidar/check.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavi_lidar::detail {

namespace {

constexpr size_t kValueSize = sizeof(uint16_t);

// Copies the bytes because the buffer is a plain byte array; reading through a cast pointer would
// break aliasing rules.
uint16_t loadValue(const uint8_t* at) {
  uint16_t value;
  std::memcpy(&value, at, kValueSize);
  return value;
}

// Decodes `count` whole points into the two arrays. Eight points at a time
// with SSE2 (every x86-64 has it), the rest one by one: the same values.
void decodePoints(const uint8_t* points, size_t count, uint8_t* ranges, uint8_t* intensities) {
  size_t i = 0;
#if defined(__SSE2__)
  // Each round reads 32 bytes, eight points of 4 bytes, and the bound keeps both loads inside the
  // input. With 19 points, two rounds decode 16 and the loop below does the last 3.
  for (; i + 8 <= count; i += 8) {
    const uint8_t* at = points + i * kScanPointSize;
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
    // Big-endian 16-bit fields to host order.
    low = _mm_or_si128(_mm_slli_epi16(low, 8), _mm_srli_epi16(low, 8));
    high = _mm_or_si128(_mm_slli_epi16(high, 8), _mm_srli_epi16(high, 8));
    // Each 32-bit lane is one point: range in its low half, intensity in its
    // high half. Sign-extended halves pack back without saturating.
    const __m128i range_values = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(low, 16), 16),
                                                 _mm_srai_epi32(_mm_slli_epi32(high, 16), 16));
    // The pack instruction saturates signed values: 0x9000 zero-extended would become 0x7FFF,
    // while sign-extended it fits and comes back as 0x9000.
    const __m128i intensity_values =
        _mm_packs_epi32(_mm_srai_epi32(low, 16), _mm_srai_epi32(high, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ranges + i * kValueSize),
                     _mm_slli_epi16(range_values, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(intensities + i * kValueSize), intensity_values);
  }
#endif
  for (; i < count; ++i) {
    const uint8_t* point = points + i * kScanPointSize;
    // Bytes 0x12 0x34 give 0x1234 * 2 = 0x2468. A raw 0x9000 doubles to 0x12000 and is cut to
    // 0x2000, as the 16-bit shift above does.
    const auto range = static_cast<uint16_t>(((point[0] << 8) | point[1]) * 2);
    const auto intensity = static_cast<uint16_t>((point[2] << 8) | point[3]);
    std::memcpy(ranges + i * kValueSize, &range, kValueSize);
    std::memcpy(intensities + i * kValueSize, &intensity, kValueSize);
  }
}

}  // namespace

void RevolutionPoints::begin(size_t expected_points) {
  reset();
  expected_ = std::min(expected_points, kMaxPoints);
}

void RevolutionPoints::reset() {
  count_ = 0;
  partial_size_ = 0;
}

void RevolutionPoints::append(const uint8_t* bytes, size_t size) {
  if (size == 0) {
    return;
  }
  // Completes the split point first to keep the byte order. Two calls of 6 bytes each: the first
  // decodes one point and keeps 2 bytes, the second takes 2 to finish that point and decodes one
  // more from its last 4.
  if (partial_size_ > 0) {
    const size_t taken = std::min(size, kScanPointSize - partial_size_);
    std::memcpy(partial_ + partial_size_, bytes, taken);
    partial_size_ += taken;
    bytes += taken;
    size -= taken;
    if (partial_size_ < kScanPointSize) {
      return;
    }
    take(partial_, 1);
    partial_size_ = 0;
  }
  const size_t whole = size / kScanPointSize;
  if (whole > 0) {
    take(bytes, whole);
  }
  const size_t rest = size % kScanPointSize;
  std::memcpy(partial_, bytes + whole * kScanPointSize, rest);
  partial_size_ = rest;
}

uint16_t RevolutionPoints::range(size_t index) const {
  TAVI_CHECK_OP(index, <, count_);
  return loadValue(buffer_.get() + index * kValueSize);
}

uint16_t RevolutionPoints::intensity(size_t index) const {
  TAVI_CHECK_OP(index, <, count_);
  return loadValue(buffer_.get() + (capacity_ + index) * kValueSize);
}

std::unique_ptr<uint8_t[]> RevolutionPoints::release() {
  std::unique_ptr<uint8_t[]> points;
  if (count_ > 0) {
    if (count_ < capacity_) {
      // With capacity 100 and 60 points, the 120 intensity bytes move from offset 200 to 120.
      // Source and target overlap, hence memmove.
      std::memmove(buffer_.get() + count_ * kValueSize, buffer_.get() + capacity_ * kValueSize,
                   count_ * kValueSize);
    }
    points = std::move(buffer_);
    // The buffer is gone, so a capacity of 0 makes the next take() allocate. With no points taken,
    // the buffer stays here instead.
    capacity_ = 0;
  }
  reset();
  return points;
}

void RevolutionPoints::take(const uint8_t* bytes, size_t points) {
  // Must come first, because it can replace the buffer and change the capacity from which both
  // target addresses are computed.
  reserve(count_ + points);
  decodePoints(bytes, points, buffer_.get() + count_ * kValueSize,
               buffer_.get() + (capacity_ + count_) * kValueSize);
  count_ += points;
}

void RevolutionPoints::reserve(size_t points) {
  TAVI_CHECK_OP(points, <=, kMaxPoints);
  if (points <= capacity_) {
    return;
  }
  // With 1000 expected points, the first buffer holds 1000 and point 1001 moves all to one of
  // kMaxPoints. A kept buffer that is too small also goes straight to kMaxPoints.
  const size_t capacity = buffer_ == nullptr && points <= expected_ ? expected_ : kMaxPoints;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity * kScanPointSize);
  if (count_ > 0) {
    // The arrays are copied separately because the intensities start at a new offset once the
    // capacity changes.
    std::memcpy(buffer.get(), buffer_.get(), count_ * kValueSize);
    std::memcpy(buffer.get() + capacity * kValueSize, buffer_.get() + capacity_ * kValueSize,
                count_ * kValueSize);
  }
  buffer_ = std::move(buffer);
  capacity_ = capacity;
}

}  // namespace tavi_lidar::detail
