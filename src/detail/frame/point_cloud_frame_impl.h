#pragma once

#include <tavi_lidar/frame.h>

#include <cstddef>

#include "detail/frame/frame_impl.h"
#include "detail/frame/point_cloud_meta.h"

namespace tavi_lidar::detail {

// A buffer of 16-byte LidarPoint records and the two scales.
class PointCloudFrameImpl : public FrameImpl {
 public:
  PointCloudFrameImpl();
  explicit PointCloudFrameImpl(size_t size);  // zero-filled
  ~PointCloudFrameImpl() override;

  // Copies the base metadata, then both scales of other, which must be a
  // point-cloud frame implementation (fatal otherwise).
  void copyMetaFrom(const FrameImpl* other) override;

  void setMeta(const PointCloudMeta& meta) { meta_ = meta; }
  double getDistanceScale() const { return meta_.distance_scale; }
  double getAngleScale() const { return meta_.angle_scale; }

  // size / 16 points from the start of the buffer; an empty cloud with
  // timestamp 0 when the size is 0 or not a multiple of 16.
  LidarPointCloud toPointCloud() const;

 private:
  PointCloudMeta meta_;
};

}  // namespace tavi_lidar::detail
