#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tavi_lidar::detail {

// Finishes the teardown of devices and device managers whose last reference
// went on one of their own threads (inside a frame, observer, connection or
// device-change callback). There the teardown cannot run: it waits for
// answers that arrive on that thread, and joins the very thread it would run
// on.
//
// Threads: adopt() and drain() from any thread; adopt() returns at once. One
// reaper thread, started by the first adoption, destroys the adopted objects
// in order, outside the reaper's lock. The process-wide instance is made at
// the first adoption and destroyed at exit, which finishes what is queued and
// joins the thread; being made after the object it first adopts, it goes
// before everything that object's teardown uses (the logger, a shared
// transport pool).
class DeviceReaper {
 public:
  static DeviceReaper& instance();

  DeviceReaper() = default;
  ~DeviceReaper();
  DeviceReaper(const DeviceReaper&) = delete;
  DeviceReaper& operator=(const DeviceReaper&) = delete;

  // Takes `object` over; its destructor runs on the reaper thread.
  template <typename T>
  void adopt(std::unique_ptr<T> object) {
    if (object) {
      adoptOwned(Owned(object.release(), [](void* p) { delete static_cast<T*>(p); }));
    }
  }
  // Returns once every object adopted before the call has been destroyed.
  void drain();

 private:
  using Owned = std::unique_ptr<void, void (*)(void*)>;

  void adoptOwned(Owned object);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Owned> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavi_lidar::detail
