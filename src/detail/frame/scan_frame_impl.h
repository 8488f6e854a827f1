#pragma once

#include <tavi_lidar/frame.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "detail/frame/frame_impl.h"
#include "detail/frame/laser_scan_meta.h"

namespace tavi_lidar::detail {

// A revolution: scan_size_ ranges followed by scan_size_ intensities (uint16,
// host order) in the buffer. Invariant: size_ == scan_size_ * 4, which every
// member keeps.
//
// A frame is built either as ScanFrameImpl(points * 4), setTimestamp,
// setFrameType(SCAN), setFrameId, setRanges, setIntensities, setMeta (one
// buffer allocation, each array copied once), or, as the device does, around
// a buffer its points were decoded into (no copy at all).
class ScanFrameImpl : public FrameImpl {
 public:
  ScanFrameImpl();
  // A zero-filled buffer for size / 4 points. Fatal unless size % 4 == 0.
  explicit ScanFrameImpl(size_t size);
  // Adopts `points`: scan_size ranges followed by scan_size intensities
  // (null only for no points).
  ScanFrameImpl(std::unique_ptr<uint8_t[]> points, size_t scan_size);
  ~ScanFrameImpl() override;

  // Copies the base metadata, then the scan fields of other, which must be a
  // scan frame implementation (fatal otherwise). scan_size_ is taken over only
  // when this buffer holds exactly that many points; otherwise it keeps
  // describing this buffer.
  void copyMetaFrom(const FrameImpl* other) override;

  // Both are fatal unless the array holds exactly scan_size_ values (a
  // mismatch is a programming error of the caller, like a wrong buffer size).
  void setRanges(const std::vector<uint16_t>& ranges);
  void setIntensities(const std::vector<uint16_t>& intensities);

  // Takes the angles and the contamination fields; meta.scan_size only when it
  // matches this buffer (the device always passes the decoded point count), so
  // that toScan never reads outside the buffer.
  void setMeta(const LaserScanMeta& meta);

  size_t getScanSize() const { return scan_size_; }
  double getStartAngle() const { return start_angle_; }
  double getEndAngle() const { return end_angle_; }
  double getAngleResolution() const { return angle_resolution_; }
  double getContaminatedAngle() const { return contaminated_angle_; }
  uint8_t getContaminatedLevel() const { return contaminated_level_; }

  LidarScan toScan() const;

 private:
  void checkLayout() const;

  size_t scan_size_ = 0;
  double start_angle_ = 0.0;
  double end_angle_ = 0.0;
  double angle_resolution_ = 0.0;
  double contaminated_angle_ = 0.0;
  uint8_t contaminated_level_ = 0;
};

}  // namespace tavi_lidar::detail
