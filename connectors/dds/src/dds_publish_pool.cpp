/*
 * Runs the waiting lanes of the process on a few shared threads. schedule() appends a lane and
 * wakes one thread, which takes the front lane, runs a single turn of it with the mutex released,
 * and appends it again if more waits.
 */
#include "dds_publish_pool.h"

#include <pthread.h>

#include <utility>

namespace tavi_lidar::dds_detail {

// Only a weak pointer is kept here, so the pool ends with its last holder and a later call builds
// a new one.
std::shared_ptr<DdsPublishPool> DdsPublishPool::shared() {
  static std::mutex mutex;
  static std::weak_ptr<DdsPublishPool> current;
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<DdsPublishPool> pool = current.lock();
  if (!pool) {
    pool = std::make_shared<DdsPublishPool>();
    current = pool;
  }
  return pool;
}

DdsPublishPool::~DdsPublishPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Joined outside the lock, because run() has to take mutex_ again to see stopping_.
    threads.swap(threads_);
  }
  ready_signal_.notify_all();
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Lanes still listed are released here; their publishers are stopped.
}

void DdsPublishPool::attach() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++attached_;
  // Six publishers attached one after another get 1, 2, 3, 4, 4 and 4 threads.
  if (threads_.size() < kMaxThreads && threads_.size() < attached_) {
    threads_.emplace_back([this] { run(); });
    // Named so that a host can tell the publishers apart in top or gdb.
    pthread_setname_np(threads_.back().native_handle(), "tavi-dds");
  }
}

void DdsPublishPool::schedule(std::shared_ptr<Lane> lane) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(lane));
  }
  ready_signal_.notify_one();
}

std::size_t DdsPublishPool::threadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void DdsPublishPool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_signal_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    if (stopping_) {
      return;
    }
    std::shared_ptr<Lane> lane = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    const bool again = lane->runTurn();
    lock.lock();
    if (again) {
      // No notify is needed: this thread loops back and finds the list non-empty itself.
      ready_.push_back(std::move(lane));
    }
  }
}

}  // namespace tavi_lidar::dds_detail
