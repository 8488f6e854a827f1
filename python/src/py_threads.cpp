#include "py_threads.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tavi_lidar::python {

namespace {

struct GateState {
  std::mutex mutex;
  std::condition_variable idle;
  // Callbacks now between enter() and leave(); each successful enter() needs exactly one leave(),
  // or close() waits for ever.
  int inside = 0;
  bool closed = false;
};

GateState& gate() {
  // Never destroyed: library threads may still ask after static destruction.
  static auto* state = new GateState;
  return *state;
}

}  // namespace

bool CallbackGate::enter() {
  GateState& state = gate();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.closed) {
    return false;
  }
  ++state.inside;
  return true;
}

void CallbackGate::leave() {
  GateState& state = gate();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (--state.inside == 0) {
    state.idle.notify_all();
  }
}

void CallbackGate::close() {
  GateState& state = gate();
  // Released before the wait, because the callbacks inside need the GIL to finish.
  ReleaseGil release;
  std::unique_lock<std::mutex> lock(state.mutex);
  // Set under the mutex that enter() takes, so no callback can slip in once the count has reached
  // zero.
  state.closed = true;
  state.idle.wait(lock, [&] { return state.inside == 0; });
}

PyCallback::PyCallback(py::object callable)
    : callable_(new py::object(std::move(callable)), [](py::object* object) {
        // Inside the gate while the GIL is taken: once the gate has closed
        // the interpreter may be finalising, and a thread that asks for the
        // GIL then is ended by the interpreter in the middle of this
        // (noexcept) deleter, which terminates the process.
        if (!CallbackGate::enter()) {
          // The interpreter is going away: leave the reference alone.
          object->release();
          delete object;
          return;
        }
        {
          py::gil_scoped_acquire gil;
          delete object;
        }
        CallbackGate::leave();
      }) {}

bool waitInSlices(std::chrono::milliseconds timeout,
                  const std::function<bool(std::chrono::milliseconds)>& wait) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Saturates: an absurdly long time-out waits "for ever" instead of
  // overflowing the deadline.
  const auto longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  const auto deadline = timeout >= longest ? Clock::time_point::max() : start + timeout;
  for (;;) {
    // Rounded up, so that the last slice does not spin on a zero wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A time-out of 120 ms gives slices of about 50, 50 and 20 ms. Zero or a negative time-out
    // still makes one wait of zero length.
    const auto slice = std::clamp(left, std::chrono::milliseconds::zero(), kSignalCheckInterval);
    bool done = false;
    {
      py::gil_scoped_release release;
      done = wait(slice);
    }
    if (done) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }
}

void logCallbackError(const char* what, const std::string& error) {
  if (auto logger = spdlog::default_logger()) {
    logger->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::err,
                "{} raised: {}", what, error);
  }
}

}  // namespace tavi_lidar::python
