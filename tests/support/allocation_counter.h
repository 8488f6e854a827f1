#pragma once

#include <cstddef>

namespace tavi_test {

// Every test program that calls this function links the counting
// replacements of the global operator new and delete (they live in the same
// object file). Each thread counts its own allocations; a test takes the
// difference of two readings around the code it checks.
size_t threadAllocationCount();

}  // namespace tavi_test
