#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavi_test {

// Collects (address, port) reports from other threads, with the time each
// arrived, and lets a test wait for them.
class AddressPortRecorder {
 public:
  struct Report {
    std::string ip;
    unsigned short port;
    std::chrono::steady_clock::time_point at;
  };

  std::function<void(const std::string&, const unsigned short&)> callback() {
    return [this](const std::string& ip, const unsigned short& port) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({ip, port, std::chrono::steady_clock::now()});
      }
      changed_.notify_all();
    };
  }

  // Waits until at least `count` reports arrived; false on timeout.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
  }

  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

}  // namespace tavi_test
