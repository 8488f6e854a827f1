/*
 * Stores one revolution in a single buffer, ranges in the first half and intensities in the
 * second, and toScan splits it into two arrays. scan_size_ fixes where the second half starts, so
 * the methods that copy samples first check it against size_. Metadata may change scan_size_, but
 * only to a count that fits the buffer.
 */
#include "detail/frame/scan_frame_impl.h"

#include <tavi_lidar/check.h>

#include <cstring>
#include <utility>

namespace tavi_lidar::detail {

namespace {

constexpr size_t kBytesPerPoint = sizeof(uint16_t) * 2;  // range + intensity

// Runs inside the base initialiser, so a bad size is rejected before the buffer is allocated.
size_t checkedScanBytes(size_t size) {
  TAVI_CHECK_OP(size % 4, ==, 0);
  return size;
}

}  // namespace

ScanFrameImpl::ScanFrameImpl() = default;

ScanFrameImpl::ScanFrameImpl(size_t size)
    : FrameImpl(checkedScanBytes(size)), scan_size_(size / kBytesPerPoint) {}

ScanFrameImpl::ScanFrameImpl(std::unique_ptr<uint8_t[]> points, size_t scan_size)
    : FrameImpl(std::move(points), scan_size * kBytesPerPoint) {
  // Derived from size_, which the base sets to 0 for a null buffer, so the point count is then 0
  // too.
  scan_size_ = size_ / kBytesPerPoint;
}

ScanFrameImpl::~ScanFrameImpl() = default;

void ScanFrameImpl::checkLayout() const {
  TAVI_CHECK_OP(size_, ==, scan_size_ * sizeof(uint16_t) * 2);
}

void ScanFrameImpl::copyMetaFrom(const FrameImpl* other) {
  if (other == nullptr) {
    return;
  }
  FrameImpl::copyMetaFrom(other);
  const auto* scan = TAVI_CHECK_NOTNULL(dynamic_cast<const ScanFrameImpl*>(other));
  if (scan->scan_size_ * kBytesPerPoint == size_) {
    scan_size_ = scan->scan_size_;
  }
  start_angle_ = scan->start_angle_;
  end_angle_ = scan->end_angle_;
  angle_resolution_ = scan->angle_resolution_;
  contaminated_angle_ = scan->contaminated_angle_;
  contaminated_level_ = scan->contaminated_level_;
}

void ScanFrameImpl::setRanges(const std::vector<uint16_t>& ranges) {
  checkLayout();
  TAVI_CHECK_OP(ranges.size(), ==, scan_size_);
  // With no points both pointers may be null, which memcpy does not allow even for zero bytes.
  if (scan_size_ > 0) {
    std::memcpy(data_.get(), ranges.data(), scan_size_ * sizeof(uint16_t));
  }
}

void ScanFrameImpl::setIntensities(const std::vector<uint16_t>& intensities) {
  checkLayout();
  TAVI_CHECK_OP(intensities.size(), ==, scan_size_);
  if (scan_size_ > 0) {
    std::memcpy(data_.get() + scan_size_ * sizeof(uint16_t), intensities.data(),
                scan_size_ * sizeof(uint16_t));
  }
}

void ScanFrameImpl::setMeta(const LaserScanMeta& meta) {
  // After setData has changed the size, a matching count brings scan_size_ back in step: 800 bytes
  // with a meta.scan_size of 200 pass checkLayout again.
  if (meta.scan_size * kBytesPerPoint == size_) {
    scan_size_ = meta.scan_size;
  }
  start_angle_ = meta.start_angle;
  end_angle_ = meta.end_angle;
  angle_resolution_ = meta.angle_resolution;
  contaminated_angle_ = meta.contaminated_angle;
  contaminated_level_ = meta.contaminated_level;
}

LidarScan ScanFrameImpl::toScan() const {
  // Only a buffer replaced through setData can break the layout; never read
  // past it.
  checkLayout();
  LidarScan scan;
  scan.timestamp = timestamp_;
  scan.start_angle = start_angle_;
  scan.end_angle = end_angle_;
  scan.angle_resolution = angle_resolution_;
  scan.contaminated_angle = contaminated_angle_;
  scan.contaminated_level = contaminated_level_;
  scan.ranges.resize(scan_size_);
  scan.intensities.resize(scan_size_);
  if (scan_size_ > 0) {
    // Bytes per array and also the offset of the intensities: 200 for 100 points.
    const size_t half = scan_size_ * sizeof(uint16_t);
    std::memcpy(scan.ranges.data(), data_.get(), half);
    std::memcpy(scan.intensities.data(), data_.get() + half, half);
  }
  return scan;
}

}  // namespace tavi_lidar::detail
