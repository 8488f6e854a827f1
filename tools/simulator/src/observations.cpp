/*
 * Keeps the record of traffic behind one mutex and lets other threads wait for it to reach a
 * state. The record functions change it under the lock and notify after releasing it, so a woken
 * thread needn't block on the mutex at once. The getters return copies, which later traffic
 * doesn't alter.
 */
#include "observations.h"

namespace tavi_lidar_sim::detail {
namespace {

// Received requests kept for observation; older ones are forgotten.
constexpr size_t kMaxRecordedRequests = 100000;

}  // namespace

std::vector<ReceivedRequest> Observations::requests() const {
  std::lock_guard lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

Counters Observations::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::string Observations::lastRejectReason() const {
  std::lock_guard lock(mutex_);
  return last_reject_;
}

bool Observations::blastRunning() const {
  std::lock_guard lock(mutex_);
  return blast_running_;
}

// The waits compare totals, so they count from zero again after this. A running blast stays marked
// as running.
void Observations::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  counters_ = {};
  last_reject_.clear();
}

// The predicate runs with the mutex held, so it must not call back into this object. It is tested
// before the first wait and once more at the timeout, and that result is returned.
bool Observations::waitFor(const std::function<bool(const Counters&)>& predicate,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return predicate(counters_); });
}

bool Observations::waitForRequest(uint16_t code, std::chrono::milliseconds timeout,
                                  size_t count) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](auto& r) { return r.code == code; })) >= count;
  });
}

bool Observations::waitForBlastEnd(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return !blast_running_; });
}

void Observations::recordRequest(const Request& request, bool answered, bool rejected_handshake) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.requests;
    requests_.push_back({request.code, request.payload});
    // The request past the limit pushes out the oldest, while counters_.requests goes on counting.
    if (requests_.size() > kMaxRecordedRequests) {
      requests_.pop_front();
    }
    if (!answered) {
      ++counters_.unanswered;
    }
    if (rejected_handshake) {
      ++counters_.rejected_handshakes;
    }
  }
  cv_.notify_all();
}

void Observations::recordInvalid(RequestError error) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.invalid_requests;
    last_reject_ = toString(error);
  }
  cv_.notify_all();
}

void Observations::setBlastRunning(bool running) {
  {
    std::lock_guard lock(mutex_);
    blast_running_ = running;
  }
  cv_.notify_all();
}

}  // namespace tavi_lidar_sim::detail
