#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "detail/protocol/scan_packet.h"

namespace tavi_lidar::detail {

// The points of the revolution being assembled, decoded as their bytes
// arrive, straight into the buffer that the revolution's frame adopts: a
// packet's point bytes are read once, and nothing is copied again when the
// revolution completes.
//
// The buffer holds the ranges, then the intensities (uint16, host order),
// the layout of a scan frame. While points arrive the intensities start at
// the capacity, which is the point count the revolution is expected to have;
// release() moves them down when fewer arrived. A revolution that outgrows
// its expectation moves once to a buffer for the most points a revolution
// can hold.
//
// The bytes of all append() calls since the last reset form one sequence; a
// point may straddle two calls. Decoding: range = raw range * 2, truncated to
// 16 bits; intensity unchanged; 1 to 3 trailing bytes make no point.
class RevolutionPoints {
 public:
  // Room for every point a revolution may carry.
  static constexpr size_t kMaxPoints = kScanAssemblyPoints;

  // A new revolution expected to carry about `expected_points` points
  // (limited to kMaxPoints; 0 when unknown). Drops the points taken so far.
  void begin(size_t expected_points);
  // Decodes `size` more bytes. The caller keeps the total at most
  // kMaxPoints * 4 + 3 bytes (fatal otherwise).
  void append(const uint8_t* bytes, size_t size);
  // Drops the points taken so far; the buffer is kept for the next
  // revolution.
  void reset();

  size_t count() const { return count_; }
  uint16_t range(size_t index) const;
  uint16_t intensity(size_t index) const;

  // Hands out the buffer with count() ranges followed by count()
  // intensities (null when no point was taken) and starts empty.
  std::unique_ptr<uint8_t[]> release();

 private:
  // Makes room for `points` points in all: a first buffer of the expected
  // count when that is enough, otherwise one for kMaxPoints that takes the
  // points so far along.
  void reserve(size_t points);
  // Decodes `points` whole points after the ones taken.
  void take(const uint8_t* bytes, size_t points);

  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;  // points; the intensities start at this index
  size_t expected_ = 0;
  size_t count_ = 0;
  // The bytes of a point split between two appends.
  uint8_t partial_[kScanPointSize] = {};
  size_t partial_size_ = 0;
};

}  // namespace tavi_lidar::detail
