#include "support/allocation_counter.h"

#include <cstdlib>
#include <new>

// The replacements pair malloc with free; GCC sees the inlined free after a
// call of operator new and warns about a mismatch that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local size_t t_allocations = 0;

void* countedAllocation(std::size_t size) {
  ++t_allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

namespace tavi_test {
size_t threadAllocationCount() {
  return t_allocations;
}
}  // namespace tavi_test

// The array forms too: a sanitizer runtime brings its own, which would bypass
// the count.
void* operator new(std::size_t size) {
  return countedAllocation(size);
}
void* operator new[](std::size_t size) {
  return countedAllocation(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}
