/*
 * Adds point cloud access to Frame by downcasting the base's implementation pointer at each call.
 * When the frame holds no PointCloudFrameImpl, the getters return an empty cloud or 0.0.
 */
#include <tavi_lidar/frame.h>

#include "detail/frame/point_cloud_frame_impl.h"

namespace tavi_lidar {

namespace {

// dynamic_cast gives null both for a null pointer and for another implementation type, so callers
// need just one test.
detail::PointCloudFrameImpl* asCloud(detail::FrameImpl* impl) {
  return dynamic_cast<detail::PointCloudFrameImpl*>(impl);
}

}  // namespace

PointCloudFrame::PointCloudFrame(std::unique_ptr<detail::PointCloudFrameImpl> impl)
    : Frame(std::move(impl)) {}

PointCloudFrame::~PointCloudFrame() = default;

// Copies only between two point cloud frames; with any other kind of frame nothing changes and no
// error is raised.
void PointCloudFrame::copyMetaFrom(const std::shared_ptr<Frame>& other) {
  if (!other) {
    return;
  }
  detail::PointCloudFrameImpl* self = asCloud(implOf(*this));
  detail::PointCloudFrameImpl* source = asCloud(implOf(*other));
  if (self != nullptr && source != nullptr) {
    self->copyMetaFrom(source);
  }
}

LidarPointCloud PointCloudFrame::toPointCloud() const {
  if (const detail::PointCloudFrameImpl* cloud = asCloud(implOf(*this))) {
    return cloud->toPointCloud();
  }
  return LidarPointCloud{};
}

double PointCloudFrame::getAngleScale() const {
  const detail::PointCloudFrameImpl* cloud = asCloud(implOf(*this));
  // Here 0.0 marks a missing implementation and is not a scale to calculate with.
  return cloud != nullptr ? cloud->getAngleScale() : 0.0;
}

double PointCloudFrame::getDistanceScale() const {
  const detail::PointCloudFrameImpl* cloud = asCloud(implOf(*this));
  return cloud != nullptr ? cloud->getDistanceScale() : 0.0;
}

}  // namespace tavi_lidar
