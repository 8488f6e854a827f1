#pragma once

// Thread rules of the bindings, in one place.
//
// * Every call into the library that can block or log runs with the GIL
//   released (ReleaseGil / py::call_guard<py::gil_scoped_release>): library
//   threads take the GIL to run Python callbacks while holding library locks,
//   so a Python thread holding the GIL while it waits for those locks would
//   deadlock.
// * Waits whose length the caller chooses (wait_for_frame, frame iteration)
//   go through waitInSlices(): the GIL is taken back every few tens of
//   milliseconds to run Python's signal handlers, so Ctrl-C ends the wait
//   promptly instead of when its time-out runs out.
// * Python callables handed to the library are wrapped in PyCallback: copies
//   share one reference, so the library may copy and destroy them on any
//   thread; the last copy drops the Python reference with the GIL taken.
// * Library objects whose destruction joins threads or waits for callbacks
//   (devices, managers, recorders, the logger) are owned through
//   releasingGil(): their destructor runs with the GIL released.
// * At interpreter exit the callback gate closes: callbacks that are running
//   finish, later ones are skipped, and Python objects still held by the
//   library are left alone instead of touching a finalising interpreter.

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tavi_lidar::python {

namespace py = pybind11;

// Releases the GIL for its scope when this thread holds it (and does nothing
// otherwise), so it may be used on library threads too.
class ReleaseGil {
 public:
  ReleaseGil() : state_(PyGILState_Check() != 0 ? PyEval_SaveThread() : nullptr) {}
  ~ReleaseGil() {
    if (state_ != nullptr) {
      PyEval_RestoreThread(state_);
    }
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Longest stretch a sliced wait spends without the GIL: the bound on how late
// a signal (Ctrl-C) is noticed during it.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Waits up to `timeout` in slices of at most kSignalCheckInterval:
// wait(slice) runs with the GIL released and returns true once it has its
// result; a slice that ends without one must leave no trace, so that slicing
// loses nothing. Between slices Python's signal handlers run (GIL held); one
// that raises, as the default SIGINT handler does, ends the wait with its
// exception (py::error_already_set). Returns false when `timeout` has passed
// without a result. Call it with the GIL held, on any thread (handlers run on
// the main thread only).
bool waitInSlices(std::chrono::milliseconds timeout,
                  const std::function<bool(std::chrono::milliseconds)>& wait);

// Owns `object` in a shared_ptr whose deleter releases the GIL while the
// object is destroyed.
template <typename T>
std::shared_ptr<T> releasingGil(T* object) {
  return std::shared_ptr<T>(object, [](T* p) {
    ReleaseGil release;
    delete p;
  });
}

// Shares `inner` through a new owner whose last release runs the destruction
// (if it is the last one) with the GIL released.
template <typename T>
std::shared_ptr<T> releasingGil(std::shared_ptr<T> inner) {
  if (!inner) {
    return inner;
  }
  T* raw = inner.get();
  return std::shared_ptr<T>(raw, [inner = std::move(inner)](T*) mutable {
    ReleaseGil release;
    inner.reset();
  });
}

// Admission of library threads into Python. enter() fails once the
// interpreter is shutting down; close() (at exit, GIL held) waits with the
// GIL released until the callbacks inside have left.
class CallbackGate {
 public:
  static bool enter();
  static void leave();
  static void close();
};

// A Python callable shared by all copies of the std::function that holds it.
class PyCallback {
 public:
  explicit PyCallback(py::object callable);
  // Calls with the GIL taken. A Python exception is returned as text (empty
  // when the call succeeded) after being cleared; the caller reports it once
  // the GIL is released again. Does nothing once the gate is closed.
  template <typename... Args>
  std::string call(Args&&... args) const {
    if (!CallbackGate::enter()) {
      return {};
    }
    std::string error;
    {
      py::gil_scoped_acquire gil;
      try {
        (*callable_)(std::forward<Args>(args)...);
      } catch (py::error_already_set& e) {
        error = e.what();
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    CallbackGate::leave();
    return error;
  }
  // As call(), but a Python exception goes to sys.unraisablehook (for the log
  // callback, which must not log itself).
  template <typename... Args>
  void callReportingUnraisable(Args&&... args) const {
    if (!CallbackGate::enter()) {
      return;
    }
    {
      py::gil_scoped_acquire gil;
      try {
        (*callable_)(std::forward<Args>(args)...);
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable(*callable_);
      } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        PyErr_WriteUnraisable(callable_->ptr());
      }
    }
    CallbackGate::leave();
  }

 private:
  std::shared_ptr<py::object> callable_;
};

// Writes one error line through the library's process-wide logger. Call it
// without the GIL.
void logCallbackError(const char* what, const std::string& error);

// A std::function calling `callable` (empty for None); an exception raised in
// it is logged as "<what> raised: ..." and does not reach the library.
template <typename... Args>
std::function<void(Args...)> wrapCallback(const py::object& callable, const char* what) {
  if (callable.is_none()) {
    return {};
  }
  if (PyCallable_Check(callable.ptr()) == 0) {
    throw py::type_error(std::string(what) + " must be callable or None");
  }
  PyCallback callback(callable);
  return [callback, what](Args... args) {
    const std::string error = callback.call(args...);
    if (!error.empty()) {
      logCallbackError(what, error);
    }
  };
}

}  // namespace tavi_lidar::python
