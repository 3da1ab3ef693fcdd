#include "base/src/random.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_base::random {
namespace {

// SplitMix64 outputs computed independently of this code.
constexpr std::uint64_t kSeed42[] = {0xbdd732262feb6e95ULL, 0x28efe333b266f103ULL,
                                     0x47526757130f9f52ULL};
constexpr std::uint64_t kSeed0[] = {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL};

TEST(Random, SeededOverrideYieldsSplitMix64) {
  const ScopedRandomOverride fixed(42);
  for (const std::uint64_t expected : kSeed42) {
    EXPECT_EQ(next_u64(), expected);
  }
}

TEST(Random, SeededFillWritesWordsLittleEndianAndDropsTheRest) {
  const ScopedRandomOverride fixed(42);
  std::array<std::uint8_t, 3> head{};
  fill(head);  // Uses the first word, drops its last five bytes.
  EXPECT_EQ(head, (std::array<std::uint8_t, 3>{0x95, 0x6e, 0xeb}));
  std::array<std::uint8_t, 10> rest{};
  fill(rest);  // The second word whole, then two bytes of the third.
  EXPECT_EQ(rest, (std::array<std::uint8_t, 10>{0x03, 0xf1, 0x66, 0xb2, 0x33, 0xe3, 0xef, 0x28,
                                                0x52, 0x9f}));
}

TEST(Random, OverridesNestAndRestoreThePrevious) {
  const ScopedRandomOverride outer(42);
  EXPECT_EQ(next_u64(), kSeed42[0]);
  {
    const ScopedRandomOverride inner(0);
    EXPECT_EQ(next_u64(), kSeed0[0]);
    {
      const ScopedRandomOverride constant([](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), std::uint8_t{0xab});
      });
      EXPECT_EQ(next_u64(), 0xababababababababULL);
    }
    EXPECT_EQ(next_u64(), kSeed0[1]);  // The inner one carried on, not restarted.
  }
  EXPECT_EQ(next_u64(), kSeed42[1]);  // The outer one kept its place.
}

TEST(Random, OverrideOutOfOrderLeavesTheOtherInCharge) {
  auto first = std::make_unique<ScopedRandomOverride>(42);
  const ScopedRandomOverride second(0);
  first.reset();
  EXPECT_EQ(next_u64(), kSeed0[0]);
}

TEST(Random, OverrideServesEveryThreadWithoutLosingAStep) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::uint64_t> expected;
  {
    const ScopedRandomOverride reference(7);
    for (int i = 0; i < kThreads * kEach; ++i) {
      expected.push_back(next_u64());
    }
  }
  const ScopedRandomOverride fixed(7);
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&seen, t] {
        for (int i = 0; i < kEach; ++i) {
          seen[t].push_back(next_u64());
        }
      });
    }
  }
  std::vector<std::uint64_t> all;
  for (const auto& part : seen) {
    all.insert(all.end(), part.begin(), part.end());
  }
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST(Random, KernelFillsLargeBuffersToTheEnd) {
  // Larger than one getrandom call can return, so the loop has to carry on.
  std::vector<std::uint8_t> first(33 * 1024 * 1024, 0);
  fill(first);
  std::vector<std::uint8_t> second(first.size(), 0);
  fill(second);
  EXPECT_NE(first, second);
  // The last kibibyte is all zero with chance 2^-8192 unless it was never written.
  const auto tail = std::span(first).last(1024);
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }));
}

}  // namespace
}  // namespace morvel_base::random
