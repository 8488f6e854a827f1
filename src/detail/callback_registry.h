#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tavi_lidar::detail {

// The callbacks of one kind of event: one main callback (a device's start
// callback, a host's connection callback) and observers by id, called in that
// order (observers in ascending id order) for every publication.
//
// The set is copy-on-write: a change swaps in a changed copy under a short
// lock, and a publication runs on the copy it took, outside that lock.
//
// Removal guarantee. Once a change that removes or replaces a callback
// (setMain over a callback, a replacing registerObserver, unregisterObserver)
// returns on a thread other than the publishing one, the removed callback is
// not running, will not run again, and the registry's copies of it have been
// destroyed. Made from inside a callback (on the publishing thread), a change
// takes effect for the next publication and never waits. A thread that
// changes callbacks must not hold anything a running callback waits for.
//
// Threads: publish() runs on one thread at a time per registry (a second
// publishing thread waits for the first); everything else on any thread.
template <typename Event>
class CallbackRegistry {
 public:
  using Callback = std::function<void(Event)>;

  CallbackRegistry() = default;
  CallbackRegistry(const CallbackRegistry&) = delete;
  CallbackRegistry& operator=(const CallbackRegistry&) = delete;

  // An empty callback clears the slot.
  void setMain(Callback const& callback) {
    change([&](Callbacks& callbacks) {
      const bool removes = static_cast<bool>(callbacks.main);
      callbacks.main = callback;
      return removes;
    });
  }

  // Inserts or replaces the observer with this id.
  void registerObserver(uint32_t id, Callback const& callback) {
    change([&](Callbacks& callbacks) {
      const bool inserted = callbacks.observers.insert_or_assign(id, callback).second;
      return !inserted;
    });
  }

  // An id that is not registered changes nothing.
  void unregisterObserver(uint32_t id) {
    {
      std::lock_guard<std::mutex> lock(registry_mutex_);
      if (callbacks_->observers.count(id) == 0) {
        return;
      }
    }
    change([&](Callbacks& callbacks) { return callbacks.observers.erase(id) > 0; });
  }

  // True when no callback is registered.
  bool empty() const {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    return !callbacks_->main && callbacks_->observers.empty();
  }

  // Calls `call(callback)` for the main callback, then for each observer. What
  // `call` throws ends the publication there and propagates.
  template <typename Call>
  void publish(Call&& call) {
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
    if (callbacks->main) {
      call(callbacks->main);
    }
    for (const auto& [id, observer] : callbacks->observers) {
      if (observer) {
        call(observer);
      }
    }
  }

  // Returns once no publication is running; at once on the publishing thread.
  void waitForPublications() {
    if (isPublishingThread()) {
      return;
    }
    std::lock_guard<std::mutex> wait(delivery_mutex_);
  }

  // True on the thread of a publication in progress.
  bool isPublishingThread() const {
    return publishing_thread_.load() == std::this_thread::get_id();
  }

 private:
  struct Callbacks {
    Callback main;
    std::map<uint32_t, Callback> observers;
  };

  // Swaps in a copy changed by `apply`, which returns whether it removed or
  // replaced a callback; then, off the publishing thread, waits for a running
  // publication.
  template <typename Change>
  void change(Change&& apply) {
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

  mutable std::mutex registry_mutex_;
  std::shared_ptr<const Callbacks> callbacks_ = std::make_shared<const Callbacks>();

  std::mutex delivery_mutex_;  // held while the callbacks of one publication run
  std::atomic<std::thread::id> publishing_thread_{};
};

}  // namespace tavi_lidar::detail
