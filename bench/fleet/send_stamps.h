#pragma once

// When the sender let each revolution's last packet go, readable by the
// receiving process: a table in a MAP_SHARED mapping made before fork(),
// per lidar a ring of revolutions indexed by frame id. The sender stores the
// CLOCK_REALTIME time it took right before the sendmmsg that carries the
// revolution's last packet; the receiver subtracts it from the time its
// callback runs, so the sender's own lateness does not count as latency.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace fleet {

class SendStamps {
 public:
  // Revolutions kept per lidar: about 2 s at 30 Hz, far more than any
  // callback lags behind.
  static constexpr uint32_t kRing = 64;

  explicit SendStamps(uint32_t max_lidars);
  ~SendStamps();
  SendStamps(const SendStamps&) = delete;
  SendStamps& operator=(const SendStamps&) = delete;

  uint32_t maxLidars() const { return max_lidars_; }
  void clear();  // between trials, while no sender runs

  void store(uint32_t lidar, uint16_t frame_id, int64_t realtime_ns);
  // Empty when the ring holds another revolution in that place (or none).
  std::optional<int64_t> load(uint32_t lidar, uint16_t frame_id) const;

 private:
  // `tag` (frame id + 1) is stored after `ns` with release order, so a
  // reader that sees the tag sees that revolution's time.
  struct Entry {
    std::atomic<int64_t> ns;
    std::atomic<uint32_t> tag;
  };
  static_assert(std::atomic<int64_t>::is_always_lock_free &&
                    std::atomic<uint32_t>::is_always_lock_free,
                "shared between processes: lock-free only");

  Entry& at(uint32_t lidar, uint16_t frame_id) const;

  uint32_t max_lidars_;
  size_t bytes_;
  Entry* entries_;
};

}  // namespace fleet
