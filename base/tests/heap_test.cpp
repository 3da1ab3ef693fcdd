#include "base/src/heap.h"

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// How many heaps the C library holds: the entries of its own report.
int heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* report = ::open_memstream(&text, &size);
  if (report == nullptr) {
    return -1;
  }
  ::malloc_info(0, report);
  std::fclose(report);
  const std::string shown(text, size);
  std::free(text);
  int count = 0;
  for (std::size_t at = shown.find("<heap nr="); at != std::string::npos;
       at = shown.find("<heap nr=", at + 1)) {
    ++count;
  }
  return count;
}

// Threads that all hold a big block at once, as the band's sessions and the wire's helpers do
// with the library's messages: they share the few heaps, so that a freed block is kept once
// and not in a heap of each thread.
TEST(Heap, ManyThreadsHoldingBigBlocksShareTwoHeaps) {
  if (morvel_test_support::kSanitized) {
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
  }
  ASSERT_TRUE(keep_freed_blocks());
  constexpr int kThreads = 16;
  constexpr std::size_t kBlock = 4 << 20;
  std::barrier all_hold(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* block = std::malloc(kBlock);
      ASSERT_NE(block, nullptr);
      std::memset(block, 1, kBlock);
      all_hold.arrive_and_wait();
      std::free(block);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_LE(heaps(), 2);
}

}  // namespace
}  // namespace morvel_base::heap
