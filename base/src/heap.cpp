#include "base/src/heap.h"

#include <malloc.h>

#include <cstddef>

namespace morvel_base::heap {
namespace {

// The largest block the C library would keep in the heap on its own, once it has seen one
// that large freed; fixed here from the start instead.
constexpr int kKeptBlock = 32 << 20;
// Twice that, as the C library pairs the two.
constexpr int kKeptTop = 64 << 20;

}  // namespace

bool keep_freed_blocks() {
  const bool blocks = ::mallopt(M_MMAP_THRESHOLD, kKeptBlock) == 1;
  const bool top = ::mallopt(M_TRIM_THRESHOLD, kKeptTop) == 1;
  return blocks && top;
}

}  // namespace morvel_base::heap
