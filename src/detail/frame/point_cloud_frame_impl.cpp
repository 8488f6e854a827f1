/*
 * Turns the raw buffer into LidarPoint values by one block copy; the scales travel as metadata and
 * are not applied here.
 */
#include "detail/frame/point_cloud_frame_impl.h"

#include <tavi_lidar/check.h>

#include <cstring>

namespace tavi_lidar::detail {

PointCloudFrameImpl::PointCloudFrameImpl() = default;

PointCloudFrameImpl::PointCloudFrameImpl(size_t size) : FrameImpl(size) {}

PointCloudFrameImpl::~PointCloudFrameImpl() = default;

void PointCloudFrameImpl::copyMetaFrom(const FrameImpl* other) {
  // The null return in the base method would not stop this override, and the cast check below
  // would then be fatal.
  if (other == nullptr) {
    return;
  }
  FrameImpl::copyMetaFrom(other);
  const auto* cloud = TAVI_CHECK_NOTNULL(dynamic_cast<const PointCloudFrameImpl*>(other));
  meta_ = cloud->meta_;
}

LidarPointCloud PointCloudFrameImpl::toPointCloud() const {
  LidarPointCloud cloud;
  // A partial record voids the whole cloud: 48 bytes give 3 points, 40 give none.
  if (size_ == 0 || size_ % sizeof(LidarPoint) != 0) {
    return cloud;
  }
  const uint8_t* bytes = TAVI_CHECK_NOTNULL(data_.get());
  cloud.timestamp = timestamp_;
  cloud.points.resize(size_ / sizeof(LidarPoint));
  std::memcpy(cloud.points.data(), bytes, size_);
  return cloud;
}

}  // namespace tavi_lidar::detail
