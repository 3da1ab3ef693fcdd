#include "base/src/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace morvel_base::heap {
namespace {

TEST(Heap, AFreedLargeBlockStaysForTheNextOne) {
  ASSERT_TRUE(keep_freed_blocks());
  constexpr std::size_t kBlock = 16 << 20;
  const std::size_t mapped_before = ::mallinfo2().hblkhd;
  void* block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBlock);
  // Taken from the heap, not mapped on its own...
  EXPECT_LT(::mallinfo2().hblkhd, mapped_before + kBlock);
  std::free(block);
  // ...and still there, free, once it is given back.
  EXPECT_GE(::mallinfo2().fordblks, kBlock);
}

}  // namespace
}  // namespace morvel_base::heap
