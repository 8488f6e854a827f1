#pragma once

// The threads that convert and write the frames of every DdsPublisher of the
// process: a fleet of publishers shares at most kMaxThreads of them instead
// of one each.
//
// Each publisher is a Lane. A lane with frames waiting is scheduled once (it
// tracks that itself); a pool thread runs one turn of it (one frame) and, if
// the turn says more wait, puts it back at the end of the ready list, so one
// busy publisher cannot hold the others back and no two threads ever run the
// same lane: each publisher's frames go out in order.
//
// The pool is shared: shared() returns the live pool or builds one. Threads
// are started as publishers attach, one per publisher up to kMaxThreads, and
// joined when the last holder releases the pool, which must not be on one of
// its threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavi_lidar::dds_detail {

class DdsPublishPool {
 public:
  static constexpr std::size_t kMaxThreads = 4;

  class Lane {
   public:
    virtual ~Lane() = default;
    // On a pool thread: publishes at most one waiting frame and returns
    // whether the lane has more to publish (then it is run again later).
    virtual bool runTurn() = 0;
  };

  DdsPublishPool() = default;
  ~DdsPublishPool();
  DdsPublishPool(const DdsPublishPool&) = delete;
  DdsPublishPool& operator=(const DdsPublishPool&) = delete;

  static std::shared_ptr<DdsPublishPool> shared();

  // One more publisher uses the pool: a thread more while below kMaxThreads.
  void attach();
  // Puts `lane` at the end of the ready list. Any thread.
  void schedule(std::shared_ptr<Lane> lane);

  std::size_t threadCount() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable ready_signal_;
  std::deque<std::shared_ptr<Lane>> ready_;  // guarded by mutex_
  std::size_t attached_ = 0;                 // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;         // guarded by mutex_; joined by the destructor
};

}  // namespace tavi_lidar::dds_detail
