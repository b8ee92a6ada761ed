// The process's allocator policy for the server: what it gives back to the system.
#pragma once

#include <cstddef>

namespace tavmira::pub {

// Blocks of this size and more are mapped on their own and unmapped when freed.
inline constexpr size_t kLargeBlock = size_t(1) << 20;

// Makes freed large blocks leave the process. Left alone, glibc raises its mapping threshold
// to the size of each mapped block freed, so the next block of that size (the engine's memory
// tables take about 10 MiB each) comes from a heap, and once freed its pages stay resident
// there. Call before the threads start.
void ReturnLargeBlocks();

}  // namespace tavmira::pub
