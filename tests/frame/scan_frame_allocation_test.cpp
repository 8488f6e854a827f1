// The device builds one scan frame per revolution; the build must cost the
// implementation, its single buffer and the shared frame, nothing more (no
// reallocation in the setters, no temporary copies of the arrays).

#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "detail/frame/laser_scan_meta.h"
#include "detail/frame/scan_frame_impl.h"

// The replacements below pair malloc with free; GCC sees the inlined free
// after a call of operator new and warns about a mismatch that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_allocations{0};

void* countedAllocation(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
}  // namespace

// The array forms too: a sanitizer runtime brings its own, which would
// bypass the count.
void* operator new(std::size_t size) {
  return countedAllocation(size);
}
void* operator new[](std::size_t size) {
  return countedAllocation(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

namespace tavi_lidar {
namespace {

TEST(ScanFrameAllocationTest, DeviceBuildPathAllocatesImplBufferAndFrameOnly) {
  const std::vector<uint16_t> ranges(2000, 1234);
  const std::vector<uint16_t> intensities(2000, 77);
  detail::LaserScanMeta meta;
  meta.scan_size = ranges.size();

  g_allocations = 0;
  g_counting = true;
  auto impl = std::make_unique<detail::ScanFrameImpl>(ranges.size() * 4);
  impl->setTimestamp(std::chrono::nanoseconds{1});
  impl->setFrameType(LidarFrameType::SCAN);
  impl->setFrameId(2);
  impl->setRanges(ranges);
  impl->setIntensities(intensities);
  impl->setMeta(meta);
  std::shared_ptr<Frame> frame = std::make_shared<ScanFrame>(std::move(impl));
  g_counting = false;

  EXPECT_EQ(g_allocations.load(), 3);
  EXPECT_EQ(frame->size(), 8000U);
}

}  // namespace
}  // namespace tavi_lidar
