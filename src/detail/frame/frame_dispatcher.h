#pragma once

#include <tavi_lidar/frame.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "detail/callback_registry.h"

namespace tavi_lidar::detail {

// Fans frames out: a bounded queue drained by waitForFrame, one start
// callback and observers by id, called in that order (observers in ascending
// id order) for every published frame.
//
// Callback lifetimes: those of CallbackRegistry (the start callback is its
// main callback). Once setStartCallback (a replacement), a replacing
// registerObserver, or unregisterObserver returns on a thread other than the
// publishing one, the removed callback is not running, will not run again,
// and the dispatcher's copies of it have been destroyed. Called from inside
// a callback (on the publishing thread), a change takes effect for the next
// publication and never waits. A thread that changes callbacks must not hold
// anything a running callback waits for.
//
// Threads: publish() runs on one thread at a time (a device's transport
// thread); everything else on any thread. The queue has its own lock, so
// waitForFrame never waits for a running callback.
class FrameDispatcher {
 public:
  using Registry = CallbackRegistry<std::shared_ptr<Frame>>;
  using Callback = Registry::Callback;

  static constexpr size_t kDefaultQueueCapacity = 10;

  explicit FrameDispatcher(size_t queue_capacity = kDefaultQueueCapacity);
  FrameDispatcher(const FrameDispatcher&) = delete;
  FrameDispatcher& operator=(const FrameDispatcher&) = delete;

  // An empty callback clears the slot.
  void setStartCallback(Callback const& callback) { callbacks_.setMain(callback); }
  // Inserts or replaces the observer with this id.
  void registerObserver(uint32_t id, Callback const& callback) {
    callbacks_.registerObserver(id, callback);
  }
  // An id that is not registered changes nothing.
  void unregisterObserver(uint32_t id) { callbacks_.unregisterObserver(id); }

  // Queues the frame (dropping the oldest one when the queue is full), wakes
  // the waiters, then calls the start callback and the observers. A callback
  // that throws ends the publication there; the exception propagates and the
  // frame stays queued.
  void publish(std::shared_ptr<Frame> const& frame);

  // The oldest queued frame, waiting up to `timeout`; a NullFrame when none
  // arrives in time. Each frame goes to exactly one caller.
  std::shared_ptr<Frame> waitForFrame(std::chrono::milliseconds const& timeout);

  // Frames dropped from the full queue to make room, since construction.
  uint64_t droppedFrames() const { return dropped_frames_.load(std::memory_order_relaxed); }

  // Returns once no publication is running; at once on the publishing thread.
  void waitForPublications() { callbacks_.waitForPublications(); }
  // True on the thread of a publication in progress.
  bool isPublishingThread() const { return callbacks_.isPublishingThread(); }

 private:
  Registry callbacks_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<Frame>> queue_;
  const size_t queue_capacity_;
  std::atomic<uint64_t> dropped_frames_{0};
};

}  // namespace tavi_lidar::detail
