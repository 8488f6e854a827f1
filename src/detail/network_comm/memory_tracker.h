#pragma once

// Tracker of the channels' receive-buffer pools: writes one info line per
// allocation and deallocation, with this header's location and the hook's
// name. Addresses are printed as pointers; the "allocator address" is the
// tracker's own, which lives inside the tracked allocator.

#include <cstddef>

#include "detail/log.h"

namespace tavi_lidar::detail {

class MemoryTracker {
 public:
  void on_node_allocation(void* memory, std::size_t size, std::size_t /*alignment*/) noexcept {
    TAVI_LOG_INFO("{} node allocated: {} {} ", self(), static_cast<const void*>(memory), size);
  }

  void on_array_allocation(void* memory, std::size_t count, std::size_t size,
                           std::size_t /*alignment*/) noexcept {
    TAVI_LOG_INFO("{} array allocated: {} {} * {}", self(), static_cast<const void*>(memory), count,
                  size);
  }

  void on_node_deallocation(void* memory, std::size_t /*size*/,
                            std::size_t /*alignment*/) noexcept {
    TAVI_LOG_INFO("{} node deallocated: {}", self(), static_cast<const void*>(memory));
  }

  void on_array_deallocation(void* memory, std::size_t /*count*/, std::size_t /*size*/,
                             std::size_t /*alignment*/) noexcept {
    TAVI_LOG_INFO("{} array deallocated: {}", self(), static_cast<const void*>(memory));
  }

 private:
  const void* self() const noexcept { return static_cast<const void*>(this); }
};

}  // namespace tavi_lidar::detail
