#pragma once

// A shared transport: k event-loop threads that serve the channels of many
// devices, so that a fleet pays for k threads instead of one per device.
//
// Each engine (NetworkComm) attaches to one loop of the pool, the one with
// the fewest engines at that moment, and keeps all its channels there, so its
// packets stay in order and its callbacks run one at a time as with a
// private loop. Engines on the same loop share its thread: a slow on-data
// callback of one delays the others on that thread (their datagrams wait in
// their sockets' kernel buffers), while engines on the other loops are not
// affected.
//
// Receive batching: with a poll interval each loop polls its sockets at most
// once per interval (see UvLoop::setPollInterval), trading up to that much
// added latency for far fewer wake-ups when many devices stream.
//
// Pools are process-wide, one per thread count and poll interval:
// shared(k, i) returns the pool of k threads polling every i while anyone
// holds it and builds a new one otherwise. The last
// holder's release shuts the loops down and joins their threads, so it must
// not happen on one of them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavi_lidar::detail {

class UvLoop;

class TransportPool {
 public:
  // Starts `threads` loop threads (at least one), polling at most once per
  // `poll_interval_us` microseconds (0: unpaced).
  explicit TransportPool(uint32_t threads, uint32_t poll_interval_us = 0);
  // Shuts every loop down and joins its thread. Must not run on one of them.
  ~TransportPool();
  TransportPool(const TransportPool&) = delete;
  TransportPool& operator=(const TransportPool&) = delete;

  // The process-wide pool of `threads` loop threads with that poll interval.
  static std::shared_ptr<TransportPool> shared(uint32_t threads, uint32_t poll_interval_us = 0);

  // The loop with the fewest attached engines; counts one more on it.
  std::shared_ptr<UvLoop> attach();
  // Counts one engine less on `loop`.
  void detach(const std::shared_ptr<UvLoop>& loop);

  std::size_t threadCount() const { return loops_.size(); }
  uint32_t pollIntervalUs() const { return poll_interval_us_; }
  // Engines attached to each loop, in loop order.
  std::vector<std::size_t> attachedCounts() const;

 private:
  uint32_t poll_interval_us_;
  std::vector<std::shared_ptr<UvLoop>> loops_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> attached_;  // guarded by mutex_
};

}  // namespace tavi_lidar::detail
