/*
 * Offers each frame twice: through a bounded queue to waiting threads, then, with the queue lock
 * released, to the callbacks.
 */
#include "detail/frame/frame_dispatcher.h"

#include <utility>

namespace tavi_lidar::detail {

FrameDispatcher::FrameDispatcher(size_t queue_capacity) : queue_capacity_(queue_capacity) {}

void FrameDispatcher::publish(std::shared_ptr<Frame> const& frame) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // With capacity 0 the size test holds even for an empty queue, where pop_front is undefined;
    // one frame is still kept.
    if (queue_.size() >= queue_capacity_ && !queue_.empty()) {
      queue_.pop_front();
      dropped_frames_.fetch_add(1, std::memory_order_relaxed);
    }
    queue_.push_back(frame);
  }
  queue_cv_.notify_all();

  callbacks_.publish([&frame](const Callback& callback) { callback(frame); });
}

std::shared_ptr<Frame> FrameDispatcher::waitForFrame(std::chrono::milliseconds const& timeout) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One frame may wake several waiters; those that find the queue empty again wait on to the same
  // deadline.
  if (!queue_cv_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
    return std::make_shared<NullFrame>();
  }
  auto frame = std::move(queue_.front());
  queue_.pop_front();
  return frame;
}

}  // namespace tavi_lidar::detail
