#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tavi_lidar::detail {

// A thread of the device's own that runs one task each time it is asked to,
// so that work which performs command exchanges (and so blocks) can be
// started from the transport's loop thread, which must never wait for one.
// Requests made while the task runs, or before it has started, coalesce into
// one more run.
//
// Threads: start() and stop() run on the owner's thread; request() may be
// called from any thread and only takes a short lock.
class RecoveryWorker {
 public:
  using Task = std::function<void()>;

  RecoveryWorker() = default;
  // stop()
  ~RecoveryWorker();
  RecoveryWorker(const RecoveryWorker&) = delete;
  RecoveryWorker& operator=(const RecoveryWorker&) = delete;

  // Starts the thread, which waits for requests.
  void start(Task task);
  // Asks for one run of the task; ignored unless the thread runs.
  void request();
  // Waits for a run under way to end, then joins the thread. Requests not yet
  // served are dropped.
  void stop();

  bool running() const { return running_.load(); }

 private:
  void run();

  Task task_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;  // guarded by mutex_
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace tavi_lidar::detail
