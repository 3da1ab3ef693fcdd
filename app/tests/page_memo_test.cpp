/*
 * Checks how a memo shortens repeated large answers. Each encode returns the text to send, the
 * paths left out because they are unchanged, the slot holding the value compared against (base)
 * and the slot the new value goes into (store), with -1 for none. The tests follow answers through
 * first sending, repetition, eviction and replacement.
 */
#include "app/src/page_memo.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"

namespace morvel_setlist_app_lib::page_memo {
namespace {

namespace bj = boost::json;

// An answer large enough to be kept: `key` holds a list of songs, "n" a number.
bj::value large(std::string_view key, int n) {
  // The key decides the shape and n changes only the content, so two calls with the same key can
  // share a slot. The size check guards the tests below: an answer under kKeptBytes would not be
  // kept.
  bj::array songs;
  for (int i = 0; i < 800; ++i) {
    songs.push_back(bj::object{{"id", i}, {"title", "Nummer " + std::to_string(i)}});
  }
  bj::value answer = bj::object{{key, std::move(songs)}, {"n", n}};
  EXPECT_GE(morvel_base::json::canonical_text(answer).size(), kKeptBytes);
  return answer;
}

TEST(PageMemo, SendsALargeAnswerWholeThenOnlyWhatChanged) {
  Memo memo;
  const Encoded first = memo.encode(large("songs", 1));
  EXPECT_EQ(first.text, morvel_base::json::canonical_text(large("songs", 1)));
  EXPECT_EQ(first.same, "[]");
  EXPECT_EQ(first.base, -1);
  ASSERT_GE(first.store, 0);

  const Encoded second = memo.encode(large("songs", 2));
  // Only n went from 1 to 2; songs is sent as null and its path is listed as unchanged.
  EXPECT_EQ(second.text, R"({"n":2,"songs":null})");
  EXPECT_EQ(second.same, R"([["songs"]])");
  EXPECT_EQ(second.base, first.store);
  EXPECT_EQ(second.store, first.store);

  // Against the value sent last, not the first one.
  const Encoded third = memo.encode(large("songs", 2));
  // Compared with the first answer, n would still differ and be sent. The empty path stands for
  // the whole value.
  EXPECT_EQ(third.text, "null");
  EXPECT_EQ(third.same, "[[]]");
  EXPECT_EQ(third.base, first.store);
}

TEST(PageMemo, KeepsNeitherSmallAnswersNorWhatIsNoObject) {
  Memo memo;
  const Encoded kept = memo.encode(large("songs", 1));
  struct Case {
    std::string_view name;
    bj::value value;
  };
  const Case cases[] = {
      {"a small object", bj::parse(R"({"epoch":3,"sleeping":false})")},
      {"a sentence", bj::value("Kies eerst een nummer")},
      {"a large array", large("songs", 1).at("songs")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded sent = memo.encode(c.value);
    EXPECT_EQ(sent.text, morvel_base::json::canonical_text(c.value));
    EXPECT_EQ(sent.base, -1);
    EXPECT_EQ(sent.store, -1);
  }
  // None of them took the large answer's place.
  EXPECT_EQ(memo.encode(large("songs", 1)).base, kept.store);
}

TEST(PageMemo, AnswersOfAnotherShapeTakeTheSlotUnusedLongest) {
  Memo memo;
  std::vector<int> slots;
  for (std::size_t i = 0; i < kSlots; ++i) {
    slots.push_back(memo.encode(large("shape" + std::to_string(i), 0)).store);
  }
  EXPECT_EQ(std::set<int>(slots.begin(), slots.end()).size(), kSlots);
  // Encoding shape0 again counts as a use, which leaves shape1 as the oldest.
  ASSERT_EQ(memo.encode(large("shape0", 1)).base, slots[0]);  // shape1 is now unused longest.

  const Encoded newcomer = memo.encode(large("another", 0));
  EXPECT_EQ(newcomer.base, -1);
  EXPECT_EQ(newcomer.store, slots[1]);
  const Encoded evicted = memo.encode(large("shape1", 0));
  EXPECT_EQ(evicted.base, -1) << "its slot holds another shape now";
  EXPECT_EQ(evicted.text, morvel_base::json::canonical_text(large("shape1", 0)));
  // Storing shape1 again evicted shape2, not the recently used shape0. This needs at least three
  // slots.
  EXPECT_EQ(memo.encode(large("shape0", 1)).text, "null");
}

TEST(PageMemo, KeepsAnAnswerInTheMemoryItWasBuiltIn) {
  // The router builds answers in an arena; copying one out node by node costs more than the
  // whole encoding.
  bj::monotonic_resource arena;
  // Declared after the arena, so the memo and the values it holds go first.
  Memo memo;
  memo.encode(bj::value(large("songs", 1), &arena));
  EXPECT_FALSE(memo.take_replaced().has_value());
  memo.encode(large("songs", 2));
  const std::optional<bj::value> replaced = memo.take_replaced();
  ASSERT_TRUE(replaced.has_value());
  // A plain copy would use the default storage, so the same pointer shows the value was moved.
  EXPECT_EQ(replaced->storage().get(), &arena);
  EXPECT_EQ(*replaced, large("songs", 1));
}

}  // namespace
}  // namespace morvel_setlist_app_lib::page_memo
