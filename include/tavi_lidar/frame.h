#pragma once

// Frames handed to the host: one per completed revolution, always held by
// std::shared_ptr<Frame>. A frame owns its implementation, the implementation
// owns the bytes; frames are never modified once published, so every const
// accessor may be called from any thread at once.

#include <tavi_lidar/export.h>
#include <tavi_lidar/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace tavi_lidar {

namespace detail {
class FrameImpl;
class ScanFrameImpl;
class PointCloudFrameImpl;
}  // namespace detail

// One revolution of a single-line lidar as plain data. The angle of point i is
// start_angle + i * angle_resolution degrees. Ranges are millimetres, 0 = no
// return.
struct LidarScan {
  std::chrono::nanoseconds timestamp{0};  // the revolution's time
  double start_angle = 0.0;               // degrees
  double end_angle = 0.0;                 // degrees
  double angle_resolution = 0.0;          // degrees between consecutive points
  double contaminated_angle = 0.0;        // the window contamination angle the lidar reports
  uint8_t contaminated_level = 0;         // the window contamination level the lidar reports
  std::vector<uint16_t> ranges;           // millimetres, 0 = no return
  std::vector<uint16_t> intensities;      // one per range
};

// A 16-byte point, copied as a whole. Laid out as four 32-bit floats so that it
// matches the recorder's x, y, z, intensity point.
struct LidarPoint {
  float x = 0.0F;          // metres
  float y = 0.0F;          // metres
  float z = 0.0F;          // metres
  float intensity = 0.0F;  // return strength
};
static_assert(sizeof(LidarPoint) == 16, "a point is 16 bytes");
static_assert(std::is_trivially_copyable_v<LidarPoint>, "points are copied as raw bytes");

// One revolution of a multi-line lidar as plain data.
struct LidarPointCloud {
  std::chrono::nanoseconds timestamp{0};  // the revolution's time
  std::vector<LidarPoint> points;         // the points of the revolution
};

// Base of every frame. Each accessor forwards to the implementation; a frame
// constructed without one gives neutral results: type UNKNOWN, data nullptr,
// size 0, frame id 0, sync mode 0, timestamp 0, and copyMetaFrom changes
// nothing. The accessors are const because a published frame is read-only.
class TAVI_LIDAR_EXPORT Frame : public std::enable_shared_from_this<Frame> {
 public:
  Frame();
  // Made by the library; a host receives frames.
  explicit Frame(std::unique_ptr<detail::FrameImpl> impl);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Copies timestamp, frame id, type and the host times from other's
  // implementation; an empty other (or one without implementation) changes
  // nothing.
  virtual void copyMetaFrom(const std::shared_ptr<Frame>& other);
  virtual ~Frame();
  virtual LidarFrameType type() const;
  virtual const uint8_t* data() const;
  virtual uint8_t* data();
  virtual size_t size() const;
  virtual uint16_t frameId() const;
  virtual uint8_t syncMode() const;
  virtual bool isNull() const;
  // The lidar's own counter for the revolution, unscaled (not host time).
  virtual std::chrono::nanoseconds timestamp() const;

  // Host times of the revolution, in nanoseconds since the Unix epoch (the
  // system clock); 0 for a frame without them (no implementation, or not
  // built by a device).
  // The acquisition time: the host time of the first ray, made by the
  // device's time source (acquisitionTimeSource() tells which one made it).
  std::chrono::nanoseconds acquisitionTime() const;
  // The receive times of the revolution's first and last packets: the
  // kernel's receive stamps over UDP, the time of the read over TCP.
  std::chrono::nanoseconds firstPacketReceiveTime() const;
  std::chrono::nanoseconds lastPacketReceiveTime() const;
  // The measured time between revolutions; 0 until measured.
  std::chrono::nanoseconds scanPeriod() const;
  // HOST for a frame without host times.
  LidarTimeSource acquisitionTimeSource() const;

 protected:
  // The implementation of any frame (nullptr when it has none); lets a
  // subclass test the kind of another frame's implementation.
  static detail::FrameImpl* implOf(const Frame& frame);

 private:
  std::unique_ptr<detail::FrameImpl> impl_;
};

// Stands for "no frame" (for example a frame wait that timed out). It has no
// implementation: type UNKNOWN, size 0, timestamp 0, frame id 0, sync mode 0,
// and data() points at a zero byte of its own, never nullptr.
class TAVI_LIDAR_EXPORT NullFrame : public Frame {
 public:
  NullFrame();
  ~NullFrame() override;

  void copyMetaFrom(const std::shared_ptr<Frame>& other) override;  // does nothing
  LidarFrameType type() const override;
  const uint8_t* data() const override;
  uint8_t* data() override;
  size_t size() const override;
  bool isNull() const override;
  std::chrono::nanoseconds timestamp() const override;

 private:
  uint8_t zero_ = 0;
};

// One revolution of a single-line lidar: scan-size ranges followed by as many
// intensities (16-bit, host order) in the data buffer, 4 bytes per point.
class TAVI_LIDAR_EXPORT ScanFrame : public Frame {
 public:
  // Made by the library; a host receives frames.
  explicit ScanFrame(std::unique_ptr<detail::ScanFrameImpl> impl);
  ~ScanFrame() override;

  // Copies timestamp, frame id, type and the scan fields when both frames are
  // scan frames; anything else changes nothing. The points are never copied,
  // and the scan size follows other only when this frame's buffer holds that
  // many points (it always describes this frame's own buffer).
  void copyMetaFrom(const std::shared_ptr<Frame>& other) override;

  // The scan as plain data; every field zero and no points when the frame has
  // no scan implementation.
  LidarScan toScan() const;

  // Edge-preserving smoothing of ranges in place (it does not touch this
  // frame's data). Each range with h = window / 2 neighbours on both sides is
  // pulled towards the local mean in proportion to how flat its neighbourhood
  // is; across large jumps it stays nearly unchanged. The first and last h
  // ranges, and arrays of at most 2h ranges, are left alone; window 0 leaves
  // the array unchanged. Runs in O(ranges.size()) whatever the window, and
  // allocates nothing.
  void filterScanSmoothly(std::vector<uint16_t>& ranges, uint8_t window) const;
};

// A frame of LidarPoint records, 16 bytes each.
class TAVI_LIDAR_EXPORT PointCloudFrame : public Frame {
 public:
  // Made by the library; a host receives frames.
  explicit PointCloudFrame(std::unique_ptr<detail::PointCloudFrameImpl> impl);
  ~PointCloudFrame() override;

  // As ScanFrame::copyMetaFrom, for point-cloud frames and their two scales.
  void copyMetaFrom(const std::shared_ptr<Frame>& other) override;

  // All size / 16 points of the buffer. A buffer of 0 bytes or of a size that
  // is not a multiple of 16, or a frame without point-cloud implementation,
  // gives an empty cloud with timestamp 0.
  LidarPointCloud toPointCloud() const;
  double getAngleScale() const;     // 0.0 without implementation
  double getDistanceScale() const;  // 0.0 without implementation
};

}  // namespace tavi_lidar
