#pragma once

// LatestEvent: a mailbox that keeps only the newest value. Publishers replace
// it; each reader waits for a value newer than the one it last took. A slow
// reader therefore skips values instead of queueing them, and what is held
// is one value, however many readers there are and however slow they are.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tavi_cli {

class LatestEvent {
 public:
  using Value = std::shared_ptr<const std::string>;

  // Never blocks on readers: one short lock to swap a pointer.
  void publish(Value value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++generation_;
    }
    changed_.notify_all();
  }

  // Empties the mailbox and opens it again (for a server started anew).
  void reopen() {
    std::lock_guard lock(mutex_);
    value_.reset();
    closed_ = false;
  }

  // Wakes every waiter for good.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  struct Taken {
    Value value;              // null on timeout or close
    uint64_t generation = 0;  // of the value taken
    uint64_t skipped = 0;     // values published since `seen` that were never taken
  };

  // The newest value if it is newer than generation `seen`, waiting up to
  // `timeout` for one.
  Taken takeNewer(uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || generation_ > seen; });
    Taken taken;
    if (closed_ || generation_ <= seen) {
      taken.generation = seen;
      return taken;
    }
    taken.value = value_;
    taken.generation = generation_;
    taken.skipped = generation_ - seen - 1;
    return taken;
  }

  uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Value value_;
  uint64_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace tavi_cli
