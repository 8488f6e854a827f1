#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavi_lidar::detail {

// A group of counters that one writer at a time updates and any thread reads
// as a whole: a sequence count around each update (odd while it is under
// way) lets a reader retry until it has copied the group between two updates.
// Counters are stored with release and loaded with acquire order, so a reader
// that sees any value of an update under way also sees that update's odd
// sequence count afterwards (no fences: plain moves on x86, and understood by
// ThreadSanitizer). Updating costs a few stores and no allocation or lock;
// reading never blocks the writer.
//
// Threads: update() is called by one thread at a time (the caller provides
// that: the loop thread, or a mutex); snapshot() from any thread.
template <typename Index, size_t N>
class CounterBlock {
 public:
  using Values = std::array<uint64_t, N>;

  // One update: any number of add() calls, published together when it ends.
  class Update {
   public:
    explicit Update(CounterBlock& block) : block_(block) {
      const uint64_t sequence = block_.sequence_.load(std::memory_order_relaxed);
      block_.sequence_.store(sequence + 1, std::memory_order_relaxed);
    }
    ~Update() {
      block_.sequence_.store(block_.sequence_.load(std::memory_order_relaxed) + 1,
                             std::memory_order_release);
    }
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;

    void add(Index index, uint64_t amount = 1) {
      auto& counter = block_.values_[static_cast<size_t>(index)];
      counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_release);
    }

   private:
    CounterBlock& block_;
  };

  Values snapshot() const {
    Values values{};
    for (;;) {
      const uint64_t before = sequence_.load(std::memory_order_acquire);
      if ((before & 1U) == 0) {
        for (size_t i = 0; i < N; ++i) {
          values[i] = values_[i].load(std::memory_order_acquire);
        }
        if (sequence_.load(std::memory_order_relaxed) == before) {
          return values;
        }
      }
    }
  }

 private:
  std::atomic<uint64_t> sequence_{0};
  std::array<std::atomic<uint64_t>, N> values_{};
};

// The counters of the receive path, written on the transport's loop thread.
enum class ReceiveCounter : size_t {
  // Datagrams and bytes per socket: slot = channel type (0-4), 5 = single.
  kDatagrams0,
  kBytes0 = kDatagrams0 + 6,
  kScanAccepted = kBytes0 + 6,
  kScanTooSmall,
  kScanPastReceived,
  kScanOverflow,
  kRevolutionsPublished,
  kRevolutionsIncomplete,
  kRevolutionsOverflowed,
  kRevolutionsMissing,
  kDroppedIncomplete,
  kDroppedDuplicated,
  kDroppedOutOfOrder,
  kRefusedMarker,
  kRefusedCrc,
  kRefusedLength,
  kFramesDropped,
  kCount
};
inline constexpr size_t kChannelSlots = 6;
inline constexpr size_t kSingleChannelSlot = 5;
using ReceiveCounters = CounterBlock<ReceiveCounter, static_cast<size_t>(ReceiveCounter::kCount)>;

inline ReceiveCounter datagramsOf(size_t slot) {
  return static_cast<ReceiveCounter>(static_cast<size_t>(ReceiveCounter::kDatagrams0) + slot);
}
inline ReceiveCounter bytesOf(size_t slot) {
  return static_cast<ReceiveCounter>(static_cast<size_t>(ReceiveCounter::kBytes0) + slot);
}

// The counters of the command exchange, written under its command mutex.
enum class CommandCounter : size_t { kSent, kAnswered, kTimedOut, kCount };
using CommandCounters = CounterBlock<CommandCounter, static_cast<size_t>(CommandCounter::kCount)>;

}  // namespace tavi_lidar::detail
