#include "detail/frame/frame_dispatcher.h"

#include <utility>

namespace tavi_lidar::detail {

FrameDispatcher::FrameDispatcher(size_t queue_capacity) : queue_capacity_(queue_capacity) {}

template <typename Change>
void FrameDispatcher::change(Change&& apply) {
  std::shared_ptr<const Callbacks> previous;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    auto next = std::make_shared<Callbacks>(*callbacks_);
    removed = apply(*next);
    previous = std::exchange(callbacks_, std::move(next));
  }
  // The old set goes here unless a publication still holds it; that one
  // drops it before it lets go of the delivery lock.
  previous.reset();
  if (removed) {
    waitForPublications();
  }
}

void FrameDispatcher::setStartCallback(Callback const& callback) {
  change([&](Callbacks& callbacks) {
    const bool removes = static_cast<bool>(callbacks.start);
    callbacks.start = callback;
    return removes;
  });
}

void FrameDispatcher::registerObserver(uint32_t id, Callback const& callback) {
  change([&](Callbacks& callbacks) {
    auto [it, inserted] = callbacks.observers.insert_or_assign(id, callback);
    (void)it;
    return !inserted;
  });
}

void FrameDispatcher::unregisterObserver(uint32_t id) {
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    if (callbacks_->observers.count(id) == 0) {
      return;
    }
  }
  change([&](Callbacks& callbacks) { return callbacks.observers.erase(id) > 0; });
}

void FrameDispatcher::publish(std::shared_ptr<Frame> const& frame) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.size() >= queue_capacity_ && !queue_.empty()) {
      queue_.pop_front();
      dropped_frames_.fetch_add(1, std::memory_order_relaxed);
    }
    queue_.push_back(frame);
  }
  queue_cv_.notify_all();

  std::lock_guard<std::mutex> delivery(delivery_mutex_);
  struct PublishingThread {
    std::atomic<std::thread::id>& id;
    explicit PublishingThread(std::atomic<std::thread::id>& slot) : id(slot) {
      id = std::this_thread::get_id();
    }
    ~PublishingThread() { id = std::thread::id(); }
  } publishing(publishing_thread_);
  // Declared after the guards: released first, so the callbacks a change
  // replaced are destroyed before the change's wait ends.
  std::shared_ptr<const Callbacks> callbacks;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    callbacks = callbacks_;
  }
  if (callbacks->start) {
    callbacks->start(frame);
  }
  for (const auto& [id, observer] : callbacks->observers) {
    if (observer) {
      observer(frame);
    }
  }
}

std::shared_ptr<Frame> FrameDispatcher::waitForFrame(std::chrono::milliseconds const& timeout) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!queue_cv_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
    return std::make_shared<NullFrame>();
  }
  auto frame = std::move(queue_.front());
  queue_.pop_front();
  return frame;
}

void FrameDispatcher::waitForPublications() {
  if (isPublishingThread()) {
    return;
  }
  std::lock_guard<std::mutex> wait(delivery_mutex_);
}

bool FrameDispatcher::isPublishingThread() const {
  return publishing_thread_.load() == std::this_thread::get_id();
}

}  // namespace tavi_lidar::detail
