#pragma once

// FrameHandoff: the small bounded queue between the devices' transport
// threads and the server's thread. push() never waits on the consumer: when
// the queue is full the oldest entry makes room and is counted. Thread-safe
// (one mutex, held only to move a pointer).

#include <tavi_lidar/frame.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tavi_cli {

struct HandedFrame {
  uint32_t channel_id = 0;
  // Host system clock: the frame's acquisition time (its first ray), or
  // when it was handed over for a frame without one.
  int64_t receive_time_ns = 0;
  std::shared_ptr<tavi_lidar::Frame> frame;
};

class FrameHandoff {
 public:
  explicit FrameHandoff(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Returns true when the queue was empty before (the consumer needs waking).
  bool push(HandedFrame entry) {
    std::lock_guard lock(mutex_);
    const bool was_empty = queue_.empty();
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(entry));
    return was_empty;
  }

  // Everything queued, oldest first.
  std::vector<HandedFrame> takeAll() {
    std::lock_guard lock(mutex_);
    std::vector<HandedFrame> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
  }

  uint64_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<HandedFrame> queue_;
  uint64_t dropped_ = 0;
};

}  // namespace tavi_cli
