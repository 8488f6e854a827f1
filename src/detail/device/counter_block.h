#pragma once

#include <tavi_lidar/device_statistics.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "detail/cache_line.h"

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
// Layout: the sequence count first, then the counters in the order of
// `Position` (Position[index] is the counter's place), so that the few a
// frequent update touches share the sequence count's cache line; the block
// starts a cache line of its own, apart from whatever a reader's thread
// writes.
//
// Threads: update() is called by one thread at a time (the caller provides
// that: the loop thread, or a mutex); snapshot() from any thread.
template <size_t N>
constexpr std::array<size_t, N> counterOrderAsIndexed() {
  std::array<size_t, N> position{};
  for (size_t i = 0; i < N; ++i) {
    position[i] = i;
  }
  return position;
}

template <typename Index, size_t N, std::array<size_t, N> Position = counterOrderAsIndexed<N>()>
class alignas(kCacheLineSize) CounterBlock {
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
      auto& counter = block_.values_[Position[static_cast<size_t>(index)]];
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
          values[i] = values_[Position[i]].load(std::memory_order_acquire);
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

// Datagrams and bytes per socket: slot = channel type (0-4), 5 = single.
inline constexpr size_t kChannelSlots = 6;
inline constexpr size_t kSingleChannelSlot = 5;

// The rows of TAVI_LIDAR_DEVICE_COUNTERS that one part counts, as the enum
// values of its counter group (named like the statistics fields).
#define TAVI_LIDAR_COUNTER_OF_RECEIVE(name) name,
#define TAVI_LIDAR_COUNTER_OF_COMMAND(name)
#define TAVI_LIDAR_COUNTER_OF_DEVICE(name)
#define TAVI_LIDAR_RECEIVE_COUNTER(name, source, group, label, unit, description) \
  TAVI_LIDAR_COUNTER_OF_##source(name)

// The counters of the receive path, written on the transport's loop thread.
enum class ReceiveCounter : size_t {
  kDatagrams0,
  kBytes0 = kDatagrams0 + kChannelSlots,
  kBytesLast = kBytes0 + kChannelSlots - 1,  // the table's rows follow
  TAVI_LIDAR_DEVICE_COUNTERS(TAVI_LIDAR_RECEIVE_COUNTER) kCount
};
#undef TAVI_LIDAR_RECEIVE_COUNTER
#undef TAVI_LIDAR_COUNTER_OF_RECEIVE
#undef TAVI_LIDAR_COUNTER_OF_COMMAND
#undef TAVI_LIDAR_COUNTER_OF_DEVICE

inline constexpr ReceiveCounter datagramsOf(size_t slot) {
  return static_cast<ReceiveCounter>(static_cast<size_t>(ReceiveCounter::kDatagrams0) + slot);
}
inline constexpr ReceiveCounter bytesOf(size_t slot) {
  return static_cast<ReceiveCounter>(static_cast<size_t>(ReceiveCounter::kBytes0) + slot);
}

inline constexpr size_t kReceiveCounterCount = static_cast<size_t>(ReceiveCounter::kCount);

// What every scan datagram of a device counts (its socket's datagrams and
// bytes, with one port per kind or a single one, the accepted packet) and
// what every revolution does, first: with the sequence count they fill one
// cache line. The others follow in their order.
constexpr std::array<size_t, kReceiveCounterCount> receiveCounterPositions() {
  constexpr std::array<ReceiveCounter, 7> kHot = {
      datagramsOf(static_cast<size_t>(LidarChannelType::COMMAND)),
      bytesOf(static_cast<size_t>(LidarChannelType::COMMAND)),
      datagramsOf(kSingleChannelSlot),
      bytesOf(kSingleChannelSlot),
      ReceiveCounter::scan_packets_accepted,
      ReceiveCounter::revolutions_published,
      ReceiveCounter::revolutions_incomplete};
  std::array<size_t, kReceiveCounterCount> position{};
  std::array<bool, kReceiveCounterCount> placed{};
  size_t next = 0;
  for (ReceiveCounter counter : kHot) {
    position[static_cast<size_t>(counter)] = next++;
    placed[static_cast<size_t>(counter)] = true;
  }
  for (size_t i = 0; i < kReceiveCounterCount; ++i) {
    if (!placed[i]) {
      position[i] = next++;
    }
  }
  return position;
}

template <size_t N>
constexpr bool isPermutation(const std::array<size_t, N>& position) {
  std::array<bool, N> taken{};
  for (size_t place : position) {
    if (place >= N || taken[place]) {
      return false;
    }
    taken[place] = true;
  }
  return true;
}
static_assert(isPermutation(receiveCounterPositions()));
// The sequence count and the seven counters above: one line.
static_assert((1 + 7) * sizeof(uint64_t) == kCacheLineSize);

using ReceiveCounters =
    CounterBlock<ReceiveCounter, kReceiveCounterCount, receiveCounterPositions()>;

#define TAVI_LIDAR_COUNTER_OF_RECEIVE(name)
#define TAVI_LIDAR_COUNTER_OF_COMMAND(name) name,
#define TAVI_LIDAR_COUNTER_OF_DEVICE(name)
#define TAVI_LIDAR_COMMAND_COUNTER(name, source, group, label, unit, description) \
  TAVI_LIDAR_COUNTER_OF_##source(name)

// The counters of the command exchange, written under its command mutex.
enum class CommandCounter : size_t {
  TAVI_LIDAR_DEVICE_COUNTERS(TAVI_LIDAR_COMMAND_COUNTER) kCount
};
#undef TAVI_LIDAR_COMMAND_COUNTER
#undef TAVI_LIDAR_COUNTER_OF_RECEIVE
#undef TAVI_LIDAR_COUNTER_OF_COMMAND
#undef TAVI_LIDAR_COUNTER_OF_DEVICE

using CommandCounters = CounterBlock<CommandCounter, static_cast<size_t>(CommandCounter::kCount)>;

// Amounts for a counter group, gathered before one update: what one scan
// packet did, for instance. Holds at most Capacity entries.
template <typename Index, size_t Capacity>
class CounterEvents {
 public:
  void add(Index index, uint64_t amount = 1) {
    if (size_ < Capacity) {
      entries_[size_++] = {index, amount};
    }
  }
  // The amount added for `index`, 0 when none.
  uint64_t operator[](Index index) const {
    uint64_t total = 0;
    for (size_t i = 0; i < size_; ++i) {
      if (entries_[i].index == index) {
        total += entries_[i].amount;
      }
    }
    return total;
  }
  void clear() { size_ = 0; }
  template <typename Update>
  void addTo(Update& update) const {
    for (size_t i = 0; i < size_; ++i) {
      update.add(entries_[i].index, entries_[i].amount);
    }
  }

 private:
  struct Entry {
    Index index;
    uint64_t amount;
  };
  // Only the first size_ entries are ever read: no need to clear the rest
  // for each packet.
  std::array<Entry, Capacity> entries_;
  size_t size_ = 0;
};

}  // namespace tavi_lidar::detail
