#pragma once

#include <tavi_lidar/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "detail/frame/frame_times.h"

namespace tavi_lidar::detail {

// Storage of every frame: an owned byte buffer and the common metadata.
// Built and filled on the publishing thread before the frame is shared; not
// locked, read-only afterwards.
class FrameImpl {
 public:
  // No buffer: data() is nullptr and size() 0.
  FrameImpl();
  // A zero-filled buffer of size bytes (none for size 0).
  explicit FrameImpl(size_t size);
  // Adopts `data`, which holds at least `size` bytes (may be null only for
  // size 0).
  FrameImpl(std::unique_ptr<uint8_t[]> data, size_t size);
  FrameImpl(const FrameImpl&) = delete;
  FrameImpl& operator=(const FrameImpl&) = delete;

  // Copies timestamp, frame id, type and the host times (not the sync mode,
  // not the buffer);
  // a null other changes nothing.
  virtual void copyMetaFrom(const FrameImpl* other);
  virtual ~FrameImpl();

  // Replaces the buffer by a copy of size bytes from src (src may be null
  // only for size 0).
  void setData(const uint8_t* src, size_t size);
  void setFrameId(uint16_t frame_id) { frame_id_ = frame_id; }
  void setFrameType(LidarFrameType type) { type_ = type; }
  void setTimestamp(std::chrono::nanoseconds timestamp) { timestamp_ = timestamp; }
  void setSyncMode(uint8_t sync_mode) { sync_mode_ = sync_mode; }
  void setTimes(const FrameTimes& times) { times_ = times; }

  const uint8_t* data() const { return data_.get(); }
  uint8_t* data() { return data_.get(); }
  LidarFrameType type() const { return type_; }
  size_t size() const { return size_; }
  std::chrono::nanoseconds timestamp() const { return timestamp_; }
  uint16_t frameId() const { return frame_id_; }
  uint8_t syncMode() const { return sync_mode_; }
  const FrameTimes& times() const { return times_; }

 protected:
  LidarFrameType type_ = LidarFrameType::UNKNOWN;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> data_;
  std::chrono::nanoseconds timestamp_{0};
  uint16_t frame_id_ = 0;
  uint8_t sync_mode_ = 0;  // nothing in the library sets it: published frames carry 0
  FrameTimes times_;
};

}  // namespace tavi_lidar::detail
