/*
 * Hands out memory as runs of whole nodes: a request first searches the list of returned runs,
 * then cuts from the newest block at the cursor, and takes a further block only when both fall
 * short. Returned runs go to the front of the list, are not merged with their neighbours, and
 * reach the heap only when the pool is destroyed or assigned over. Node and array calls share this
 * path, so a deallocation must pass sizes that round to the node count of its allocation.
 */
#include "detail/network_comm/receive_node_pool.h"

#include <cstddef>
#include <cstdint>
#include <foonathan/memory/error.hpp>
#include <limits>
#include <new>
#include <utility>

namespace tavi_lidar::detail {

namespace {

foonathan::memory::allocator_info infoOf(const void* pool) {
  return {"tavi_lidar::detail::ReceiveNodePool", pool};
}

}  // namespace

ReceiveNodePool::ReceiveNodePool(std::size_t node_size, std::size_t first_block_size)
    : node_size_(node_size), block_allocator_(first_block_size) {
  // A returned run keeps its header in its first node, so a node must hold one, and a multiple of
  // its alignment keeps every node's start aligned for it.
  if (node_size_ < sizeof(FreeRun) || node_size_ % alignof(FreeRun) != 0) {
    throw foonathan::memory::bad_node_size(infoOf(this), node_size_, sizeof(FreeRun));
  }
  addBlock();
}

ReceiveNodePool::~ReceiveNodePool() {
  release();
}

// Free runs live inside the blocks, which stay where they are, so the pointers remain valid under
// the new owner.
ReceiveNodePool::ReceiveNodePool(ReceiveNodePool&& other) noexcept
    : node_size_(other.node_size_),
      block_allocator_(std::move(other.block_allocator_)),
      blocks_(std::move(other.blocks_)),
      cursor_(std::exchange(other.cursor_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      free_runs_(std::exchange(other.free_runs_, nullptr)) {
  other.blocks_.clear();
}

ReceiveNodePool& ReceiveNodePool::operator=(ReceiveNodePool&& other) noexcept {
  if (this != &other) {
    // Must come before the block allocator is replaced: the blocks go back to the one that issued
    // them.
    release();
    node_size_ = other.node_size_;
    block_allocator_ = std::move(other.block_allocator_);
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    cursor_ = std::exchange(other.cursor_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    free_runs_ = std::exchange(other.free_runs_, nullptr);
  }
  return *this;
}

void* ReceiveNodePool::allocate_node(std::size_t size, std::size_t alignment) {
  if (size > node_size_) {
    throw foonathan::memory::bad_node_size(infoOf(this), size, node_size_);
  }
  if (alignment > max_alignment()) {
    throw foonathan::memory::bad_alignment(infoOf(this), alignment, max_alignment());
  }
  return takeNodes(1);
}

void* ReceiveNodePool::allocate_array(std::size_t count, std::size_t size, std::size_t alignment) {
  if (alignment > max_alignment()) {
    throw foonathan::memory::bad_alignment(infoOf(this), alignment, max_alignment());
  }
  // Dividing tests the product without forming it; a size of 0 is let through first, as it cannot
  // be divided by.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
    throw foonathan::memory::bad_array_size(infoOf(this), std::numeric_limits<std::size_t>::max(),
                                            max_array_size());
  }
  return takeNodes(nodesFor(count * size));
}

void ReceiveNodePool::deallocate_node(void* node, std::size_t /*size*/,
                                      std::size_t /*alignment*/) noexcept {
  giveBack(node, 1);
}

void ReceiveNodePool::deallocate_array(void* array, std::size_t count, std::size_t size,
                                       std::size_t /*alignment*/) noexcept {
  giveBack(array, nodesFor(count * size));
}

std::size_t ReceiveNodePool::max_array_size() const noexcept {
  return block_allocator_.next_block_size() / node_size_ * node_size_;
}

std::size_t ReceiveNodePool::max_alignment() const noexcept {
  // The largest power of two that divides the node size, at most what the
  // blocks are aligned to.
  std::size_t alignment = 1;
  // For 24-byte nodes this climbs 1, 2, 4, 8 and stops, since 24 is not divisible by 16.
  while (alignment < alignof(std::max_align_t) && node_size_ % (alignment * 2) == 0) {
    alignment *= 2;
  }
  return alignment;
}

std::size_t ReceiveNodePool::nodesFor(std::size_t bytes) const noexcept {
  // Rounds up: with 24-byte nodes, 25 bytes take 2 nodes. An empty array still takes one, which
  // leaves room for a header on return.
  return bytes == 0 ? 1 : (bytes + node_size_ - 1) / node_size_;
}

void* ReceiveNodePool::takeNodes(std::size_t nodes) {
  if (void* reused = takeFromFreeRuns(nodes)) {
    return reused;
  }
  const std::size_t bytes = nodes * node_size_;
  if (static_cast<std::size_t>(end_ - cursor_) < bytes) {
    // Tested before the block's rest is given up, so a refused request leaves the pool unchanged.
    if (bytes > max_array_size()) {
      throw foonathan::memory::bad_array_size(infoOf(this), bytes, max_array_size());
    }
    // The rest of the newest block stays usable as a free run (its first
    // node is written, nothing else).
    if (static_cast<std::size_t>(end_ - cursor_) >= node_size_) {
      giveBack(cursor_, static_cast<std::size_t>(end_ - cursor_) / node_size_);
    }
    addBlock();
  }
  void* memory = cursor_;
  cursor_ += bytes;
  return memory;
}

void* ReceiveNodePool::takeFromFreeRuns(std::size_t nodes) noexcept {
  // Holding the link rather than the run lets the head and later runs be unlinked alike.
  for (FreeRun** link = &free_runs_; *link != nullptr; link = &(*link)->next) {
    FreeRun* run = *link;
    if (run->nodes < nodes) {
      continue;
    }
    if (run->nodes == nodes) {
      *link = run->next;
      return run;
    }
    // The last nodes of the run: its header stays where it is, so nothing
    // beyond the memory handed out is written.
    run->nodes -= nodes;
    // Taking 2 nodes from a run of 5 leaves 3 in the list and returns the address 3 nodes in.
    return reinterpret_cast<char*>(run) + run->nodes * node_size_;
  }
  return nullptr;
}

void ReceiveNodePool::giveBack(void* memory, std::size_t nodes) noexcept {
  if (memory == nullptr) {
    return;
  }
  auto* run = ::new (memory) FreeRun{free_runs_, nodes};
  free_runs_ = run;
}

void ReceiveNodePool::addBlock() {
  const foonathan::memory::memory_block block = block_allocator_.allocate_block();
  try {
    blocks_.push_back(block);
  } catch (...) {
    // A block missing from the list would never be released, so it goes back at once.
    block_allocator_.deallocate_block(block);
    throw;
  }
  cursor_ = static_cast<char*>(block.memory);
  // A tail shorter than one node is left out, so the cursor always moves in whole nodes.
  end_ = cursor_ + block.size / node_size_ * node_size_;
}

// Invalidates all memory handed out, and the free list with it, as its headers lie in the blocks.
void ReceiveNodePool::release() noexcept {
  for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
    block_allocator_.deallocate_block(*block);
  }
  blocks_.clear();
  cursor_ = nullptr;
  end_ = nullptr;
  free_runs_ = nullptr;
}

}  // namespace tavi_lidar::detail
