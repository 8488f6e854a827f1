// Frame publishing: the start callback, the observers and the bounded queue.
#include <tavi_lidar/frame.h>

#include "detail/device/device_impl.h"
#include "detail/frame/scan_frame_impl.h"

namespace tavi_lidar::detail {

void DeviceImpl::publishScanFrame(int frameId, const std::chrono::nanoseconds& timestamp,
                                  const LaserScanMeta& meta, const std::vector<uint16_t>& ranges,
                                  const std::vector<uint16_t>& intensities) {
  auto impl = std::make_unique<ScanFrameImpl>(ranges.size() * 4);
  impl->setTimestamp(timestamp);
  impl->setFrameType(LidarFrameType::SCAN);
  impl->setFrameId(static_cast<uint16_t>(frameId));
  impl->setRanges(ranges);
  impl->setIntensities(intensities);
  impl->setMeta(meta);
  std::shared_ptr<Frame> frame = std::make_shared<ScanFrame>(std::move(impl));

  {
    std::lock_guard<std::mutex> lock(frame_queue_mutex_);
    if (frame_queue_.size() >= kFrameQueueCapacity) {
      frame_queue_.pop_front();
    }
    frame_queue_.push_back(frame);
  }
  frame_queue_cv_.notify_all();
  deliver(frame);
}

void DeviceImpl::deliver(const std::shared_ptr<Frame>& frame) {
  std::shared_ptr<const FrameCallback> start_callback;
  std::shared_ptr<const ObserverMap> observers;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    start_callback = start_callback_;
    observers = observers_;
  }
  // An exception ends the publication at the callback that threw; the frame
  // is already queued.
  if (start_callback && *start_callback) {
    (*start_callback)(frame);
  }
  for (const auto& [id, observer] : *observers) {
    if (observer) {
      observer(frame);
    }
  }
}

void DeviceImpl::registerFrameObserver(uint32_t id, FrameCallback const& callback) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  auto next = std::make_shared<ObserverMap>(*observers_);
  (*next)[id] = callback;
  observers_ = std::move(next);
}

void DeviceImpl::unregisterFrameObserver(uint32_t id) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  if (observers_->count(id) == 0) {
    return;
  }
  auto next = std::make_shared<ObserverMap>(*observers_);
  next->erase(id);
  observers_ = std::move(next);
}

std::shared_ptr<Frame> DeviceImpl::waitForFrame(std::chrono::milliseconds const& timeout) {
  std::unique_lock<std::mutex> lock(frame_queue_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!frame_queue_cv_.wait_until(lock, deadline, [this] { return !frame_queue_.empty(); })) {
    return std::make_shared<NullFrame>();
  }
  auto frame = std::move(frame_queue_.front());
  frame_queue_.pop_front();
  return frame;
}

}  // namespace tavi_lidar::detail
