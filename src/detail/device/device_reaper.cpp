#include "detail/device/device_reaper.h"

namespace tavi_lidar::detail {

DeviceReaper& DeviceReaper::instance() {
  static DeviceReaper reaper;
  return reaper;
}

DeviceReaper::~DeviceReaper() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void DeviceReaper::adoptOwned(Owned object) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(object));
    if (!thread_.joinable()) {
      thread_ = std::thread(&DeviceReaper::run, this);
    }
  }
  wake_.notify_all();
}

void DeviceReaper::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void DeviceReaper::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;  // stopping, with nothing left to tear down
    }
    Owned object = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    // An object torn down here may drop the last reference to a device or a
    // manager, which then tears down inline on this thread (not one of its
    // own).
    object.reset();
    lock.lock();
    busy_ = false;
    if (queue_.empty()) {
      idle_.notify_all();
    }
  }
}

}  // namespace tavi_lidar::detail
