/*
 * Keeps the send times in an anonymous shared mapping, so that a child forked after construction
 * writes into the same memory its parent reads. store and load meet without a lock through the
 * entry's tag, which tells which frame currently occupies a slot.
 */
#include "fleet/send_stamps.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace fleet {

SendStamps::SendStamps(uint32_t max_lidars)
    : max_lidars_(max_lidars), bytes_(sizeof(Entry) * max_lidars * kRing), entries_(nullptr) {
  void* memory = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  entries_ = new (memory) Entry[static_cast<size_t>(max_lidars) * kRing];
  clear();
}

SendStamps::~SendStamps() {
  ::munmap(entries_, bytes_);
}

void SendStamps::clear() {
  for (size_t i = 0; i < static_cast<size_t>(max_lidars_) * kRing; ++i) {
    entries_[i].tag.store(0, std::memory_order_relaxed);
    entries_[i].ns.store(0, std::memory_order_relaxed);
  }
}

SendStamps::Entry& SendStamps::at(uint32_t lidar, uint16_t frame_id) const {
  // Frame ids 64 apart share a slot: 6 and 70 both land in slot 6, and the later store replaces
  // the earlier.
  return entries_[static_cast<size_t>(lidar) * kRing + frame_id % kRing];
}

void SendStamps::store(uint32_t lidar, uint16_t frame_id, int64_t realtime_ns) {
  Entry& entry = at(lidar, frame_id);
  entry.ns.store(realtime_ns, std::memory_order_relaxed);
  // The added 1 keeps frame id 0 distinct from a cleared entry, whose tag is 0.
  entry.tag.store(uint32_t{frame_id} + 1, std::memory_order_release);
}

std::optional<int64_t> SendStamps::load(uint32_t lidar, uint16_t frame_id) const {
  if (lidar >= max_lidars_) {
    return std::nullopt;
  }
  const Entry& entry = at(lidar, frame_id);
  if (entry.tag.load(std::memory_order_acquire) != uint32_t{frame_id} + 1) {
    return std::nullopt;
  }
  return entry.ns.load(std::memory_order_relaxed);
}

}  // namespace fleet
