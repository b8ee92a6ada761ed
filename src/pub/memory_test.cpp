// Tests of the allocator policy: freed large blocks leave the process.
#include "pub/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

// Under the address sanitizer its own allocator serves malloc.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// A table-sized block, written through so that its pages are resident, then freed: twice,
// since glibc's own threshold rises only once the first such block was unmapped.
TEST(Memory, FreedLargeBlocksLeaveTheProcess) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator ignores glibc's settings";
  tavmira::pub::ReturnLargeBlocks();
  constexpr size_t kTable = size_t(10) << 20;
  size_t before = mallinfo2().fordblks;
  for (int i = 0; i < 2; i++) {
    auto* p = static_cast<char*>(std::malloc(kTable));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, kTable);
    std::free(p);
  }
  // Free room the heaps keep: without the policy the second block is there, all of it.
  EXPECT_LT(mallinfo2().fordblks, before + tavmira::pub::kLargeBlock);
}

}  // namespace
