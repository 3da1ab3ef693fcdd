#include "base/src/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "test_support/sanitizers.h"

namespace morvel_base::heap {
namespace {

// AddressSanitizer brings an allocator of its own, which takes no such settings.
constexpr bool kOwnAllocator = morvel_test_support::kAddressSanitized;

TEST(Heap, AFreedLargeBlockStaysForTheNextOne) {
  if (kOwnAllocator) {
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
  }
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
