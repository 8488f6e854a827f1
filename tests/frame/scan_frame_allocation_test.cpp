// The device builds one scan frame per revolution; the build must cost the
// implementation, its single buffer and the shared frame, nothing more (no
// reallocation in the setters, no temporary copies of the arrays).

#include <gtest/gtest.h>
#include <tavi_lidar/frame.h>

#include <vector>

#include "detail/frame/laser_scan_meta.h"
#include "detail/frame/scan_frame_impl.h"
#include "support/allocation_counter.h"

namespace tavi_lidar {
namespace {

TEST(ScanFrameAllocationTest, DeviceBuildPathAllocatesImplBufferAndFrameOnly) {
  const std::vector<uint16_t> ranges(2000, 1234);
  const std::vector<uint16_t> intensities(2000, 77);
  detail::LaserScanMeta meta;
  meta.scan_size = ranges.size();

  const size_t before = tavi_test::threadAllocationCount();
  auto impl = std::make_unique<detail::ScanFrameImpl>(ranges.size() * 4);
  impl->setTimestamp(std::chrono::nanoseconds{1});
  impl->setFrameType(LidarFrameType::SCAN);
  impl->setFrameId(2);
  impl->setRanges(ranges);
  impl->setIntensities(intensities);
  impl->setMeta(meta);
  std::shared_ptr<Frame> frame = std::make_shared<ScanFrame>(std::move(impl));
  const size_t allocations = tavi_test::threadAllocationCount() - before;

  EXPECT_EQ(allocations, 3U);
  EXPECT_EQ(frame->size(), 8000U);
}

}  // namespace
}  // namespace tavi_lidar
