#include "detail/network_comm/uv_loop.h"

#include <pthread.h>
#include <tavi_lidar/check.h>

#include <csignal>
#include <stdexcept>
#include <string>

#include "detail/log.h"

namespace tavi_lidar::detail {

UvLoop::UvLoop() {
  int result = uv_loop_init(&loop_);
  if (result != 0) {
    throw std::runtime_error(std::string("Cannot create event loop: ") + uv_strerror(result));
  }
  result = wake_.init(uv_async_init, &loop_, &UvLoop::onWake);
  if (result != 0) {
    uv_loop_close(&loop_);
    throw std::runtime_error(std::string("Cannot create event loop wake-up: ") +
                             uv_strerror(result));
  }
}

UvLoop::~UvLoop() {
  shutdown();
}

void UvLoop::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::IDLE) {
    return;
  }
  // The thread waits for this lock before it runs any task.
  thread_ = std::thread([this] {
    // libuv writes to sockets without MSG_NOSIGNAL: a write to a connection
    // the peer has reset must fail with EPIPE, not end the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    loop_thread_id_.store(std::this_thread::get_id());
    uv_run(&loop_, UV_RUN_DEFAULT);
  });
  state_ = State::RUNNING;
}

void UvLoop::setPollInterval(std::chrono::microseconds interval) {
  if (interval.count() <= 0 || pace_.isActive()) {
    return;
  }
  if (pace_.init(uv_prepare_init, &loop_) != 0) {
    return;  // the loop polls unpaced
  }
  poll_interval_ns_ = static_cast<uint64_t>(interval.count()) * 1000;
  uv_prepare_start(pace_.get(), &UvLoop::beforePoll);
}

void UvLoop::beforePoll(uv_prepare_t* prepare) {
  UvLoop& self = UvHandle<uv_prepare_t>::ownerOf<UvLoop>(prepare);
  const uint64_t now = uv_hrtime();
  const uint64_t due = self.last_poll_ns_ + self.poll_interval_ns_;
  if (!self.poll_at_once_ && now < due) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<int64_t>(due - now)));
    self.last_poll_ns_ = due;
  } else {
    self.last_poll_ns_ = now;
  }
  self.poll_at_once_ = false;
}

void UvLoop::shutdown() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ == State::RUNNING) {
    // Joining itself would never return.
    TAVI_CHECK(!isLoopThread());
    tasks_.push_back([this] { closeEverything(); });
    uv_async_send(wake_.get());
    lock.unlock();
    thread_.join();
  } else if (state_ == State::IDLE) {
    lock.unlock();
    // Nobody else drives the loop: close here and let the close callbacks run.
    closeEverything();
    uv_run(&loop_, UV_RUN_DEFAULT);
  } else {
    lock.unlock();
  }
  if (!loop_closed_) {
    loop_closed_ = true;
    TAVI_CHECK(uv_loop_close(&loop_) == 0);
  }
}

void UvLoop::post(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ == State::STOPPED) {
    return;
  }
  tasks_.push_back(std::move(task));
  // Under the lock: the stop task closes the wake-up handle only after it has
  // marked the loop STOPPED under the same lock.
  uv_async_send(wake_.get());
}

void UvLoop::onWake(uv_async_t* async) {
  UvHandle<uv_async_t>::ownerOf<UvLoop>(async).runPending();
}

void UvLoop::runPending() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch_.swap(tasks_);
  }
  for (auto& task : batch_) {
    if (stopping_) {
      break;
    }
    runGuarded(task);
  }
  batch_.clear();
}

bool UvLoop::runsInPlace() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (state_ == State::RUNNING) {
    return isLoopThread();
  }
  if (state_ == State::STOPPED) {
    return false;
  }
  std::vector<Task> queued;
  queued.swap(tasks_);
  lock.unlock();
  for (auto& task : queued) {
    runGuarded(task);
  }
  return true;
}

void UvLoop::closeEverything() {
  std::vector<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::STOPPED;
    dropped.swap(tasks_);
  }
  stopping_ = true;
  dropped.clear();  // wakes invoke() callers whose work will not run
  uv_walk(
      &loop_, [](uv_handle_t* handle, void*) { UvHandleBase::from(handle).close(); }, nullptr);
}

void UvLoop::runGuarded(Task& task) {
  // An exception must not unwind through libuv's C frames.
  try {
    task();
  } catch (const std::exception& error) {
    TAVI_LOG_ERROR("Event loop task failed: {}", error.what());
  } catch (...) {
    TAVI_LOG_ERROR("Event loop task failed: unknown exception");
  }
}

}  // namespace tavi_lidar::detail
