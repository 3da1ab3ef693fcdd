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
// The heaps the C library keeps for the threads. By default it adds one for each thread that
// finds the others busy, up to eight for each core, and each keeps its own freed blocks: with
// a session thread for every exchange and the band wire's helpers, the big messages (the
// library, 6 MB and more) came to be kept once in each of dozens of heaps, and a band's leader
// grew by hundreds of megabytes an hour of a show. Two heaps keep what is freed where the next
// big block is taken; allocation here is seldom hot enough for threads to wait on them.
constexpr int kArenas = 2;

}  // namespace

bool keep_freed_blocks() {
  const bool blocks = ::mallopt(M_MMAP_THRESHOLD, kKeptBlock) == 1;
  const bool top = ::mallopt(M_TRIM_THRESHOLD, kKeptTop) == 1;
  const bool arenas = ::mallopt(M_ARENA_MAX, kArenas) == 1;
  return blocks && top && arenas;
}

}  // namespace morvel_base::heap
