#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The vector paths of ScanSmoothingFilter; callable only where the CPU has the
// instructions (ScanSmoothingFilter::available).
//
// Both slide the window statistics over blocks of consecutive centres: the
// per-centre changes of S1, S2 and TV (entering minus leaving sample) are
// summed across the lanes by a prefix sum and added to the last centre of the
// previous block, and a gain where r is 0 is filled forward from the nearest
// earlier lane. Every statistic is an exact integer (S2 as a double, below
// 2^53), and the floating-point steps are the scalar ones in the same order,
// so the results match the scalar path value for value. The original values
// are read from a local copy of a chunk of the input, since the outputs
// overwrite them in place.
namespace tavi_lidar::detail::scan_smoothing {

// Centres per chunk of the local copy (a multiple of every block width).
inline constexpr size_t kChunkCentres = 1024;
// Copy of the originals of one chunk: one value before the first centre's
// window, the windows of its centres (h <= 127).
inline constexpr size_t kChunkValues = kChunkCentres + 2 * 127 + 1;

void applyAvx2(std::span<uint16_t> ranges, uint8_t window);
void applyAvx512(std::span<uint16_t> ranges, uint8_t window);

}  // namespace tavi_lidar::detail::scan_smoothing
