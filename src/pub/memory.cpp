// The allocator policy of the server process.
#include "pub/memory.h"

#include <malloc.h>

namespace tavmira::pub {

void ReturnLargeBlocks() {
  // A fixed threshold also ends glibc's sliding one (and fixes the heaps' trim threshold).
  (void)::mallopt(M_MMAP_THRESHOLD, int(kLargeBlock));
}

}  // namespace tavmira::pub
