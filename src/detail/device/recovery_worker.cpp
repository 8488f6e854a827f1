/*
 * Runs a task on a separate thread whenever it is requested. request() sets a flag under the mutex
 * and wakes run(), which clears the flag and calls the task with the mutex released.
 */
#include "detail/device/recovery_worker.h"

#include <exception>
#include <utility>

#include "detail/log.h"

namespace tavi_lidar::detail {

RecoveryWorker::~RecoveryWorker() {
  stop();
}

void RecoveryWorker::start(Task task) {
  // Joins an earlier thread first, so `task_` can be replaced without the lock.
  stop();
  task_ = std::move(task);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = false;
    // Set before the thread exists, so a request made in between is kept and served at the first
    // wait.
    running_ = true;
  }
  thread_ = std::thread(&RecoveryWorker::run, this);
}

void RecoveryWorker::request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      return;
    }
    requested_ = true;
  }
  wake_.notify_one();
}

void RecoveryWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    requested_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    // Must not be reached from the task itself, since a thread cannot join itself.
    thread_.join();
  }
}

void RecoveryWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return requested_ || !running_; });
    if (!running_) {
      return;
    }
    // Cleared before the task runs: requests during the run set it again and together cause one
    // more run.
    requested_ = false;
    lock.unlock();
    try {
      task_();
    } catch (const std::exception& error) {
      TAVI_LOG_ERROR("Recovery task failed: {}", error.what());
    } catch (...) {
      TAVI_LOG_ERROR("Recovery task failed: unknown exception");
    }
    lock.lock();
  }
}

}  // namespace tavi_lidar::detail
