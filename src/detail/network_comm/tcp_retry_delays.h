#pragma once

#include <algorithm>
#include <cstdint>

namespace tavi_lidar::detail {

// The TCP channel's reconnection back-off: the first wait, doubled for each
// attempt that fails, up to the maximum (never below the first wait).
struct TCPRetryDelays {
  uint64_t first_ms = 100;
  uint64_t max_ms = 2000;

  // The largest wait, and the time a connection must last to count as
  // stable (the next loss backs off from the first wait again).
  uint64_t ceilingMs() const { return std::max(first_ms, max_ms); }
  // The wait after `current_ms`.
  uint64_t after(uint64_t current_ms) const { return std::min(current_ms * 2, ceilingMs()); }
};

}  // namespace tavi_lidar::detail
