#pragma once

// How many blocks make one revolution, by the lidar's work mode.

#include <cstddef>
#include <cstdint>

namespace tavi_lidar::detail {

inline constexpr uint32_t kFineWorkMode = 3;
inline constexpr size_t kBlocksPerRevolution = 18;
inline constexpr size_t kFineBlocksPerRevolution = 90;  // in the fine work mode

// Work mode 3 sends a revolution in 90 blocks; every other value (a failed
// read leaves 0) in 18.
inline constexpr size_t scanBlockCountForWorkMode(uint32_t work_mode) {
  return work_mode == kFineWorkMode ? kFineBlocksPerRevolution : kBlocksPerRevolution;
}

}  // namespace tavi_lidar::detail
