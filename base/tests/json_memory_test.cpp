#include "base/src/json_memory.h"

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace morvel_base::json {
namespace {

namespace bj = boost::json;

// A tree of `strings` texts of 200 bytes each (4 MB and more for 20,000), in a new arena.
bj::value tree(std::size_t strings) {
  bj::object object(recycled_arena());
  bj::array& list = object["texts"].emplace_array();
  for (std::size_t i = 0; i < strings; ++i) {
    list.emplace_back(
        bj::string(std::string(200, static_cast<char>('a' + i % 26)), list.storage()));
  }
  return object;
}

// The blocks of a tree dropped on another thread build the next tree of that size.
TEST(RecycledArena, TheBlocksOfADroppedTreeBuildTheNext) {
  constexpr std::size_t kStrings = 20'000;
  std::optional<bj::value> first(tree(kStrings));
  const std::size_t while_held = recycled_bytes();
  std::thread([dropped = std::move(*first)]() mutable { dropped = nullptr; }).join();
  first.reset();
  const std::size_t given_back = recycled_bytes() - while_held;
  EXPECT_GE(given_back, kStrings * 200);

  const bj::value second = tree(kStrings);
  EXPECT_EQ(second.at("texts").as_array().size(), kStrings);
  EXPECT_EQ(second.at("texts").as_array().back().as_string().size(), 200u);
  // Taken from the store, not from the heap.
  EXPECT_LE(recycled_bytes(), while_held + given_back / 16);
}

// The store keeps no more free blocks than its bound, however many trees go at once.
TEST(RecycledArena, FreeBlocksStayWithinTheBound) {
  std::optional<bj::value> trees[5];
  for (std::optional<bj::value>& held : trees) {
    held.emplace(tree(80'000));  // 16 MB of texts each.
  }
  for (std::optional<bj::value>& held : trees) {
    held.reset();
  }
  EXPECT_LE(recycled_bytes(), kKeptBytes);
}

}  // namespace
}  // namespace morvel_base::json
