#pragma once

// The node pool behind the channels' receive buffers: nodes of a fixed size
// (24 bytes) carved from blocks, a first block of a given size (16 MiB by
// default) allocated when the pool is built and each further block twice the
// previous (foonathan's growing block allocator over the heap).
//
// Pages become resident only as nodes are used. A block is not threaded into
// a free list when it arrives (which would write every node of it, and so
// make every page resident): new nodes and arrays are cut from the unused
// rest of the newest block by a bump pointer, and only memory handed back is
// kept in free lists, written where it lies. An idle channel's 16 MiB first
// block therefore costs address space, not memory; a receiving one keeps
// resident the pages its buffer has used.
//
// A RawAllocator of foonathan/memory (allocate_node, allocate_array and their
// deallocations), used through its tracked and std allocators. One thread at
// a time (the channel's loop thread).

#include <cstddef>
#include <foonathan/memory/heap_allocator.hpp>
#include <foonathan/memory/memory_arena.hpp>
#include <type_traits>
#include <vector>

namespace tavi_lidar::detail {

class ReceiveNodePool {
 public:
  using is_stateful = std::true_type;

  // Allocates the first block of `first_block_size` bytes. Throws
  // std::bad_alloc when the heap refuses it.
  ReceiveNodePool(std::size_t node_size, std::size_t first_block_size);
  ~ReceiveNodePool();
  ReceiveNodePool(ReceiveNodePool&& other) noexcept;
  ReceiveNodePool& operator=(ReceiveNodePool&& other) noexcept;
  ReceiveNodePool(const ReceiveNodePool&) = delete;
  ReceiveNodePool& operator=(const ReceiveNodePool&) = delete;

  // One node (size <= node size). Throws foonathan::memory::bad_node_size
  // or bad_alignment for a larger request, std::bad_alloc when no block can
  // be had.
  void* allocate_node(std::size_t size, std::size_t alignment);
  // Consecutive nodes for count * size bytes; a further block when the newest
  // has no room. Throws foonathan::memory::bad_array_size when even the next
  // block could not hold it.
  void* allocate_array(std::size_t count, std::size_t size, std::size_t alignment);
  void deallocate_node(void* node, std::size_t size, std::size_t alignment) noexcept;
  void deallocate_array(void* array, std::size_t count, std::size_t size,
                        std::size_t alignment) noexcept;

  std::size_t max_node_size() const noexcept { return node_size_; }
  // The largest array the next block could hold.
  std::size_t max_array_size() const noexcept;
  std::size_t max_alignment() const noexcept;

  // Blocks taken so far and the size of the next one (for tests).
  std::size_t blockCount() const noexcept { return blocks_.size(); }
  std::size_t nextBlockSize() const noexcept { return block_allocator_.next_block_size(); }

 private:
  // A run of free consecutive nodes, written into its first node.
  struct FreeRun {
    FreeRun* next;
    std::size_t nodes;
  };
  static_assert(sizeof(FreeRun) <= 24);

  std::size_t nodesFor(std::size_t bytes) const noexcept;
  void* takeNodes(std::size_t nodes);
  void* takeFromFreeRuns(std::size_t nodes) noexcept;
  void giveBack(void* memory, std::size_t nodes) noexcept;
  void addBlock();
  void release() noexcept;

  using BlockAllocator =
      foonathan::memory::growing_block_allocator<foonathan::memory::heap_allocator, 2, 1>;

  std::size_t node_size_;
  BlockAllocator block_allocator_;
  std::vector<foonathan::memory::memory_block> blocks_;  // in allocation order
  char* cursor_ = nullptr;                               // the unused rest of the newest block
  char* end_ = nullptr;
  FreeRun* free_runs_ = nullptr;  // memory handed back, first fit
};

}  // namespace tavi_lidar::detail
