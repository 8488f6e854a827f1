#pragma once

#include <tavi_lidar/frame.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tavi_lidar::detail {

// Fans frames out: a bounded queue drained by waitForFrame, one start
// callback and observers by id, called in that order (observers in ascending
// id order) for every published frame.
//
// Callback lifetimes. Once setStartCallback (a replacement), a replacing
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
  using Callback = std::function<void(std::shared_ptr<Frame>)>;

  static constexpr size_t kDefaultQueueCapacity = 10;

  explicit FrameDispatcher(size_t queue_capacity = kDefaultQueueCapacity);
  FrameDispatcher(const FrameDispatcher&) = delete;
  FrameDispatcher& operator=(const FrameDispatcher&) = delete;

  // An empty callback clears the slot.
  void setStartCallback(Callback const& callback);
  // Inserts or replaces the observer with this id.
  void registerObserver(uint32_t id, Callback const& callback);
  // An id that is not registered changes nothing.
  void unregisterObserver(uint32_t id);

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
  void waitForPublications();
  // True on the thread of a publication in progress.
  bool isPublishingThread() const;

 private:
  struct Callbacks {
    Callback start;
    std::map<uint32_t, Callback> observers;
  };

  // Swaps in a changed copy of the callbacks; waits for a running
  // publication when `removes` and not on the publishing thread.
  template <typename Change>
  void change(Change&& apply);

  mutable std::mutex registry_mutex_;
  std::shared_ptr<const Callbacks> callbacks_ = std::make_shared<const Callbacks>();

  std::mutex delivery_mutex_;  // held while the callbacks of one frame run
  std::atomic<std::thread::id> publishing_thread_{};

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<Frame>> queue_;
  const size_t queue_capacity_;
  std::atomic<uint64_t> dropped_frames_{0};
};

}  // namespace tavi_lidar::detail
