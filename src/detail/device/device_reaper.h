#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tavi_lidar::detail {

class DeviceImpl;

// Finishes the teardown of devices whose last reference went on one of their
// own threads (inside a frame, observer or connection callback). There the
// teardown cannot run: it waits for the stream-off answer, which arrives on
// the transport thread, and joins the very thread it would run on.
//
// Threads: adopt() and drain() from any thread; adopt() returns at once. One
// reaper thread, started by the first adoption, destroys the adopted devices
// in order, outside the reaper's lock. The process-wide instance is made at
// the first adoption and destroyed at exit, which finishes what is queued and
// joins the thread; being made after the device it first adopts, it goes
// before everything that device's teardown uses (the logger, a shared
// transport pool).
class DeviceReaper {
 public:
  static DeviceReaper& instance();

  DeviceReaper() = default;
  ~DeviceReaper();
  DeviceReaper(const DeviceReaper&) = delete;
  DeviceReaper& operator=(const DeviceReaper&) = delete;

  void adopt(std::unique_ptr<DeviceImpl> device);
  // Returns once every device adopted before the call has been destroyed.
  void drain();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::unique_ptr<DeviceImpl>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavi_lidar::detail
