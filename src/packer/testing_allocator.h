// Test-only: a liblzma allocator that refuses every request, which is what an encoder gets on a
// machine out of memory.
#ifndef MARLIN_PACKER_TESTING_ALLOCATOR_H_
#define MARLIN_PACKER_TESTING_ALLOCATOR_H_

#include <lzma.h>

#include <cstddef>

namespace marlin::testing {

inline void* RefuseAlloc(void*, size_t, size_t) { return nullptr; }
inline void FreeNothing(void*, void*) {}
inline constexpr lzma_allocator kRefusingAllocator = {RefuseAlloc, FreeNothing, nullptr};

}  // namespace marlin::testing

#endif  // MARLIN_PACKER_TESTING_ALLOCATOR_H_
