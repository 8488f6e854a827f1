#pragma once

// A private libuv loop with a thread of its own.
//
// libuv handles are not thread-safe, so every operation on them runs on the
// loop thread. Other threads hand work over with post() (fire and forget) or
// invoke() (run and wait for the result): the work goes into a mutex-guarded
// queue and a uv_async_t wakes the loop, which runs the queued tasks in the
// order they were posted.
//
// Life cycle: IDLE (constructed; tasks queue up, invoke() runs in the calling
// thread) -> RUNNING (after start(); the loop thread runs every task) ->
// STOPPED (after shutdown(); tasks are dropped). Before start() the loop is
// driven by one thread, its owner.

#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "detail/network_comm/uv_handle.h"

namespace tavi_lidar::detail {

class UvLoop {
 public:
  using Task = std::function<void()>;

  // Throws std::runtime_error when libuv cannot create the loop.
  UvLoop();
  // shutdown(), if not done yet.
  ~UvLoop();
  UvLoop(const UvLoop&) = delete;
  UvLoop& operator=(const UvLoop&) = delete;

  // The libuv loop, for creating handles on the loop thread.
  uv_loop_t* raw() { return &loop_; }

  // Starts the loop thread. Does nothing when it already runs or the loop is
  // shut down.
  void start();

  // Receive batching, before start(): the loop polls at most once per
  // `interval`, sleeping before a poll until `interval` has passed since the
  // previous one began, so that one poll finds many sockets ready with many
  // datagrams each. What arrives meanwhile (datagrams, but also posted
  // tasks) waits up to `interval` longer. An idle loop still blocks in its
  // poll; zero (the default) polls as soon as the last turn is done.
  void setPollInterval(std::chrono::microseconds interval);
  // Loop thread: data is known to be waiting (a receive filled its batch);
  // the next poll follows without the pause.
  void pollAgainAtOnce() { poll_at_once_ = true; }

  // On the loop thread: closes every handle and lets the loop run out; then
  // joins the thread and closes the loop. Tasks still queued are dropped. Must
  // not be called on the loop thread. Idempotent.
  void shutdown();

  bool isLoopThread() const { return std::this_thread::get_id() == loop_thread_id_.load(); }

  // Queues `task` for the loop thread; any thread. Dropped after shutdown.
  void post(Task task);

  // Runs `fn` on the loop thread and returns its result; exceptions thrown
  // by `fn` propagate. Runs `fn` at once when called on the loop thread, and
  // in the calling thread (after the tasks queued so far) before start().
  // After shutdown `fn` does not run and a value-initialised result comes
  // back. Do not call it while holding a lock that loop-thread work takes.
  template <typename Fn>
  std::invoke_result_t<Fn&> invoke(Fn&& fn);

 private:
  enum class State { IDLE, RUNNING, STOPPED };

  static void onWake(uv_async_t* async);
  static void beforePoll(uv_prepare_t* prepare);
  // Runs the queued tasks on the loop thread.
  void runPending();
  // Before start(): runs the queued tasks in the calling thread; true when the
  // caller may run its own work in place.
  bool runsInPlace();
  void closeEverything();
  static void runGuarded(Task& task);

  uv_loop_t loop_{};
  UvHandle<uv_async_t> wake_{this};
  UvHandle<uv_prepare_t> pace_{this};  // initialised only with a poll interval
  uint64_t poll_interval_ns_ = 0;
  uint64_t last_poll_ns_ = 0;  // loop thread only
  bool poll_at_once_ = false;  // loop thread only
  mutable std::mutex mutex_;
  State state_ = State::IDLE;
  std::vector<Task> tasks_;  // guarded by mutex_
  std::vector<Task> batch_;  // loop thread only
  bool stopping_ = false;    // loop thread only: the stop task has run
  bool loop_closed_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> loop_thread_id_{};
};

template <typename Fn>
std::invoke_result_t<Fn&> UvLoop::invoke(Fn&& fn) {
  using Result = std::invoke_result_t<Fn&>;
  if (runsInPlace()) {
    return fn();
  }
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  post([promise, &fn] {
    try {
      if constexpr (std::is_void_v<Result>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (const std::future_error& error) {
    // Dropped by shutdown before it ran.
    if (error.code() != std::future_errc::broken_promise) {
      throw;
    }
    return Result();
  }
}

}  // namespace tavi_lidar::detail
