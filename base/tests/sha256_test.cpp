/*
 * Checks SHA-256 sums against known answers, both through the one-call functions and through
 * Hasher, which takes a message in parts. The tests share kVectors, and the Hasher test picks the
 * empty message and "abc" by index, so their places in the table must stay.
 */
#include "base/src/sha256.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_base::sha256 {
namespace {

struct Vector {
  // The sum is in lower-case hex, the form to_hex writes, so the two compare directly as text.
  std::string_view name, message, sum;
};

// FIPS 180-2 / NIST example messages.
constexpr Vector kVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
     "nopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
};

TEST(Sha256, MatchesTheFipsVectorsInEveryForm) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(hex(v.message), v.sum);
    EXPECT_EQ(to_hex(digest(v.message)), v.sum);
    const std::vector<std::uint8_t> bytes(v.message.begin(), v.message.end());
    EXPECT_EQ(to_hex(digest(std::span<const std::uint8_t>(bytes))), v.sum);
  }
}

// Each thread keeps one context for the one-call digests: started over for every message,
// whatever the one before left in it, and never shared between threads.
TEST(Sha256, OneCallDigestsOnManyThreadsEachStartOver) {
  constexpr int kThreads = 8;
  // One slot per thread, sized beforehand, so the threads count their mismatches without a lock.
  std::vector<int> wrong(kThreads, 0);
  {
    // The jthreads join when this block ends, so every count is final before it is compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &wrong] {
        for (int round = 0; round < 300; ++round) {
          // Adding t makes threads start at different messages, and each moves through all four
          // lengths in turn.
          const Vector& v = kVectors[(round + t) % std::size(kVectors)];
          wrong[t] += hex(v.message) != v.sum;
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST(Sha256, HasherOverAMillionAsInUnevenParts) {
  const std::string chunk(7919, 'a');  // A prime, so parts never line up with 64-byte blocks.
  Hasher hasher;
  std::size_t left = 1'000'000;
  while (left > 0) {
    // 126 full chunks make 997,794 bytes, so the last part has 2,206.
    const std::size_t part = std::min(left, chunk.size());
    hasher.update(std::string_view(chunk).substr(0, part));
    // A default string_view has a null pointer and no length; adding it must not change the sum.
    hasher.update(std::string_view());
    left -= part;
  }
  EXPECT_EQ(to_hex(hasher.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, HasherStartsOverAfterFinish) {
  Hasher hasher;
  hasher.update("ab");
  hasher.update("c");
  EXPECT_EQ(to_hex(hasher.finish()), kVectors[1].sum);
  // Nothing was added since the last finish, so a Hasher that starts over gives the sum of the
  // empty message.
  EXPECT_EQ(to_hex(hasher.finish()), kVectors[0].sum);

  Hasher moved = std::move(hasher);
  moved.update("abc");
  EXPECT_EQ(to_hex(moved.finish()), kVectors[1].sum);
}

TEST(Sha256, ToHexIsLowerCaseTwoDigitsPerByte) {
  // 0x00 and 0x0f would lose digits if leading zeros were dropped.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(to_hex(bytes), "000fa0ff5c");
  EXPECT_EQ(to_hex({}), "");
}

}  // namespace
}  // namespace morvel_base::sha256
