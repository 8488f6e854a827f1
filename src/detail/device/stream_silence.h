#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tavi_lidar::detail {

// How long a streaming device may receive no scan data before it re-enables
// the stream (recovery on): the configured interval when positive, else five
// revolutions at `rpm` (0: unknown), never less than a second.
inline std::chrono::milliseconds streamSilenceInterval(int64_t configured_ms, uint32_t rpm) {
  if (configured_ms > 0) {
    return std::chrono::milliseconds(configured_ms);
  }
  constexpr std::chrono::milliseconds kShortest{1000};
  constexpr int64_t kRevolutions = 5;
  if (rpm == 0) {
    return kShortest;
  }
  return std::max(kShortest, std::chrono::milliseconds(60000 * kRevolutions / rpm));
}

}  // namespace tavi_lidar::detail
