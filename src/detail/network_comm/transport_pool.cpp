/*
 * Runs a fixed set of event loops and spreads engines over them by a count per loop. loops_ and
 * attached_ match by index and keep their size after construction, so only the counts need mutex_.
 * Equal requests share one pool through a registry of weak pointers, which keeps no pool alive.
 */
#include "detail/network_comm/transport_pool.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "detail/network_comm/uv_loop.h"

namespace tavi_lidar::detail {

TransportPool::TransportPool(uint32_t threads, uint32_t poll_interval_us)
    : poll_interval_us_(poll_interval_us) {
  const uint32_t count = std::max<uint32_t>(threads, 1);
  loops_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_shared<UvLoop>());
    loops_.back()->setPollInterval(std::chrono::microseconds(poll_interval_us));
    loops_.back()->start();
  }
  attached_.assign(count, 0);
}

TransportPool::~TransportPool() {
  for (auto& loop : loops_) {
    loop->shutdown();
  }
}

std::shared_ptr<TransportPool> TransportPool::shared(uint32_t threads, uint32_t poll_interval_us) {
  static std::mutex registry_mutex;
  static std::map<std::pair<uint32_t, uint32_t>, std::weak_ptr<TransportPool>> registry;
  std::lock_guard<std::mutex> lock(registry_mutex);
  // The key holds the thread count as asked, so 0 and 1 give separate pools of one thread each.
  auto& slot = registry[{threads, poll_interval_us}];
  auto pool = slot.lock();
  if (!pool) {
    pool = std::make_shared<TransportPool>(threads, poll_interval_us);
    slot = pool;
  }
  return pool;
}

std::shared_ptr<UvLoop> TransportPool::attach() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A tie goes to the first: counts {1, 0, 0} pick loop 1.
  const auto least = std::min_element(attached_.begin(), attached_.end());
  ++*least;
  return loops_[static_cast<std::size_t>(least - attached_.begin())];
}

void TransportPool::detach(const std::shared_ptr<UvLoop>& loop) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    // The check above zero keeps the unsigned count from wrapping.
    if (loops_[i] == loop && attached_[i] > 0) {
      --attached_[i];
      return;
    }
  }
}

std::vector<std::size_t> TransportPool::attachedCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_;
}

}  // namespace tavi_lidar::detail
