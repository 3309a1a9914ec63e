// An allocator for tests that makes one chosen allocation fail. It replaces
// malloc and its kin for the whole test program (the C and C++ runtimes
// included) and operator new with them; every other call goes to the
// allocator it replaces, AddressSanitizer's in a sanitized build.
#pragma once

#include <cstddef>

namespace kvtest {

// From now on the k-th allocation, counted over every thread, returns null
// (operator new throws std::bad_alloc); 0 stops counting.
void failAllocation(long k);

// From now on the next allocation of at least `bytes` asked for by code in
// a loaded object whose file name holds `madeIn` returns null (operator new
// throws), whatever other libraries, MPI's among them, allocate meanwhile;
// 0 stops it.
void failAllocationOfAtLeast(std::size_t bytes, const char* madeIn);

// Whether the allocation chosen last was reached and failed.
bool allocationFailed();

}  // namespace kvtest
