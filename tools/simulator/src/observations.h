#pragma once

#include <tavi_lidar_sim/lidar_simulator.h>
#include <tavi_lidar_sim/sim_wire.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavi_lidar_sim::detail {

// Takes back what was counted for a send that did not happen.
inline void takeBack(uint64_t& counter, uint64_t n = 1) {
  counter -= std::min(counter, n);
}

// What the simulator received and sent, for tests to read and wait on:
// the requests heard, the counters, the last rejection and whether a blast
// runs. Thread-safe (one mutex); every change wakes every waiter.
class Observations {
 public:
  std::vector<ReceivedRequest> requests() const;
  Counters counters() const;
  std::string lastRejectReason() const;
  bool blastRunning() const;
  void clear();  // requests, counters and the last rejection

  bool waitFor(const std::function<bool(const Counters&)>& predicate,
               std::chrono::milliseconds timeout) const;
  // At least `count` requests with this code since the last clear.
  bool waitForRequest(uint16_t code, std::chrono::milliseconds timeout, size_t count) const;
  bool waitForBlastEnd(std::chrono::milliseconds timeout) const;

  // Changes the counters under the lock.
  template <typename F>
  void count(F&& change) {
    {
      std::lock_guard lock(mutex_);
      change(counters_);
    }
    cv_.notify_all();
  }
  // A valid request heard, answered or not.
  void recordRequest(const Request& request, bool answered, bool rejected_handshake);
  void recordInvalid(RequestError error);
  void setBlastRunning(bool running);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<ReceivedRequest> requests_;
  Counters counters_;
  std::string last_reject_;
  bool blast_running_ = false;
};

}  // namespace tavi_lidar_sim::detail
