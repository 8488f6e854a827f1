/*
 * Adds scan access to Frame by downcasting the base's implementation to ScanFrameImpl. Without
 * one, toScan returns an empty scan. Smoothing works on the caller's ranges and takes nothing from
 * the frame.
 */
#include <tavi_lidar/frame.h>

#include "detail/frame/scan_frame_impl.h"
#include "detail/frame/scan_smoothing_filter.h"

namespace tavi_lidar {

namespace {

// Null for a missing implementation as well as for one of another type.
detail::ScanFrameImpl* asScan(detail::FrameImpl* impl) {
  return dynamic_cast<detail::ScanFrameImpl*>(impl);
}

}  // namespace

ScanFrame::ScanFrame(std::unique_ptr<detail::ScanFrameImpl> impl) : Frame(std::move(impl)) {}

ScanFrame::~ScanFrame() = default;

// Both frames need a scan implementation; otherwise nothing is copied and nothing is reported.
void ScanFrame::copyMetaFrom(const std::shared_ptr<Frame>& other) {
  if (!other) {
    return;
  }
  detail::ScanFrameImpl* self = asScan(implOf(*this));
  detail::ScanFrameImpl* source = asScan(implOf(*other));
  if (self != nullptr && source != nullptr) {
    self->copyMetaFrom(source);
  }
}

LidarScan ScanFrame::toScan() const {
  if (const detail::ScanFrameImpl* scan = asScan(implOf(*this))) {
    return scan->toScan();
  }
  return LidarScan{};
}

void ScanFrame::filterScanSmoothly(std::vector<uint16_t>& ranges, uint8_t window) const {
  detail::ScanSmoothingFilter::apply(ranges, window);
}

}  // namespace tavi_lidar
