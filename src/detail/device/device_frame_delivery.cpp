// Frame publishing: a completed revolution becomes a ScanFrame handed to the
// frame dispatcher (queue, start callback, observers).
#include <tavi_lidar/frame.h>

#include "detail/device/device_impl.h"
#include "detail/frame/scan_frame_impl.h"

namespace tavi_lidar::detail {

// Copies one revolution's ranges, intensities, id, time and meta into a new frame, then gives it
// to frame_dispatcher_, which also keeps the observers and serves the blocking wait.
void DeviceImpl::publishScanFrame(int frameId, const std::chrono::nanoseconds& timestamp,
                                  const LaserScanMeta& meta, const std::vector<uint16_t>& ranges,
                                  const std::vector<uint16_t>& intensities) {
  auto impl = std::make_unique<ScanFrameImpl>(ranges.size() * 4);
  impl->setTimestamp(timestamp);
  impl->setFrameType(LidarFrameType::SCAN);
  // Only the low 16 bits survive, so id 65535 is followed by 0 and ids repeat in a long run.
  impl->setFrameId(static_cast<uint16_t>(frameId));
  impl->setRanges(ranges);
  impl->setIntensities(intensities);
  impl->setMeta(meta);
  // The new frame takes over impl, which must not be used after this line.
  frame_dispatcher_.publish(std::make_shared<ScanFrame>(std::move(impl)));
}

void DeviceImpl::registerFrameObserver(uint32_t id, FrameCallback const& callback) {
  frame_dispatcher_.registerObserver(id, callback);
}

void DeviceImpl::unregisterFrameObserver(uint32_t id) {
  frame_dispatcher_.unregisterObserver(id);
}

std::shared_ptr<Frame> DeviceImpl::waitForFrame(std::chrono::milliseconds const& timeout) {
  return frame_dispatcher_.waitForFrame(timeout);
}

}  // namespace tavi_lidar::detail
