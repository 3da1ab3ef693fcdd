/*
 * Checks the limits of a setlist's timing record and its JSON form. The first test hands
 * ready-made Timing values to validate together with a song count, since linked and completed
 * positions can be judged only against the length of the list. The second sends values through
 * from_json and to_json, and shows what the reader refuses before validate is called.
 */
#include "core/src/set_timing.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/tests/records_fixture.h"

namespace morvel_show_core::set_timing {
namespace {

using testing_support::parsed;

TEST(TimingValidate, LimitsAndPositions) {
  struct Case {
    std::string_view name;
    Timing timing;
    bool valid;
  };
  const std::vector<std::uint64_t> many(300, 1);
  std::vector<std::uint64_t> distinct(300);
  // Distinct positions 1 to 300, so that the case with 300 links is judged on its length and not
  // on a repeat or a zero.
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    distinct[i] = i + 1;
  }
  std::vector<std::uint64_t> too_many = distinct;
  too_many.push_back(301);
  const Case cases[] = {
      {"default", {}, true},
      {"between songs 10800", {10800, 0, 0, {}, {}}, true},
      {"between songs 10801", {10801, 0, 0, {}, {}}, false},
      {"between linked 10801", {0, 10801, 0, {}, {}}, false},
      {"default song 10801", {0, 0, 10801, {}, {}}, false},
      {"linked unsorted", {0, 0, 0, {3, 1}, {}}, true},
      {"linked 0", {0, 0, 0, {0}, {}}, false},
      {"linked at the song count", {0, 0, 0, {4}, {}}, false},
      {"linked repeated", {0, 0, 0, {2, 2}, {}}, false},
      {"completed last song", {0, 0, 0, {}, {3}}, true},
      {"completed 0", {0, 0, 0, {}, {0}}, true},
      {"completed one past", {0, 0, 0, {}, {4}}, false},
      {"completed repeated", {0, 0, 0, {}, {1, 1}}, false},
      {"300 links", {0, 0, 0, distinct, {}}, true},
      {"301 links", {0, 0, 0, too_many, {}}, false},
      {"301 completed", {0, 0, 0, {}, too_many}, false},
      {"300 repeated links", {0, 0, 0, many, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool long_lists = c.timing.linked.size() >= 300 || c.timing.completed.size() >= 300;
    // With 302 songs position 301 is in range, so the lists of 301 fail on their length alone.
    // With 4 songs a link may be 1 to 3 and a completed position 0 to 3.
    const std::size_t song_count = long_lists ? 302 : 4;
    const morvel_base::Result<void> checked = c.timing.validate(song_count);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked.has_value()) {
      EXPECT_EQ(checked.error(), kInvalidTiming);
    }
  }
  EXPECT_EQ(Timing{}.validate(0).has_value(), true);
  // Without songs there is no position to complete, so even 0 is out of range.
  EXPECT_FALSE((Timing{0, 0, 0, {}, {0}}).validate(0).has_value());
}

TEST(TimingReader, DefaultsBothFormsAndRefusals) {
  const morvel_base::Result<Timing> empty = Timing::from_json(parsed("{}"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, Timing{});
  EXPECT_EQ(morvel_base::json::record_text(empty->to_json()),
            R"({"between_songs":0,"between_linked":0,"default_song":0,"linked":[],)"
            R"("completed":[]})");

  const Timing full{30, 5, 200, {2, 1}, {0}};
  EXPECT_EQ(*Timing::from_json(full.to_json()), full);
  // An array may stop early: the fields after the last element keep their defaults.
  EXPECT_EQ(*Timing::from_json(parsed("[30,5]")), (Timing{30, 5, 0, {}, {}}));

  // 65536 is one more than 16 bits can hold, and 1.0 is refused although its value is whole.
  for (const std::string_view text :
       {R"({"pace":1})", R"({"between_songs":1.0})", R"({"between_songs":65536})",
        R"({"between_songs":null})", R"({"linked":[1.5]})", R"({"completed":"0"})",
        "[0,0,0,[],[],0]", "7"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Timing::from_json(parsed(text)).has_value());
  }
}

}  // namespace
}  // namespace morvel_show_core::set_timing
