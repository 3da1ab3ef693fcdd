/*
 * Checks how a controller describes where the show stands and how it takes over such a description
 * from a leader. The first tests cover the JSON forms of ShowPosition and of StampedPosition,
 * which wraps one with a session and a sequence. The Following tests then go both ways:
 * show_position() and stamped_position() report the own position, while follow_position() and
 * follow_recorder_position() check a leader's position against the library, compare it with the
 * own one and save it if it differs. stand_at() writes the starting point straight into the data,
 * so it raises no counter.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/following.h"
#include "core/src/records.h"
#include "core/tests/library_fixture.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using following::ShowPosition;
using following::StampedPosition;
using testing_support::kAlpha;
using testing_support::kBeta;
using testing_support::kCharlie;
using testing_support::kSetId;
using testing_support::parsed;
using testing_support::song;

constexpr std::string_view kActor = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Neither a song nor a set of the library has this id, so it serves as an unknown one of either
// kind.
constexpr std::string_view kUnknown = "50000000-0000-4000-8000-000000000000";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// These sentences name the leader, which keeps them apart from the ones song/select gives for the
// same troubles.
constexpr std::string_view kSongMissing = "Nummer van de leider ontbreekt of heeft een conflict";
constexpr std::string_view kSetMissing = "Diredadi van de leider ontbreekt of heeft een conflict";
constexpr std::string_view kPositionMoved = "Nummerpositie van de leider is gewijzigd";

// An argument of nullopt leaves its field unset, which the JSON writes as null and not as a
// missing key.
ShowPosition position(std::optional<std::string_view> current, std::optional<std::string_view> set,
                      std::optional<std::uint64_t> index) {
  ShowPosition made;
  if (current.has_value()) {
    made.current = std::string(*current);
  }
  if (set.has_value()) {
    made.set = std::string(*set);
  }
  made.index = index;
  return made;
}

TEST(ShowPositionJson, WritesAllThreeKeysInOrder) {
  EXPECT_EQ(ShowPosition{}.to_text(), R"({"current":null,"set":null,"index":null})");
  // The quote tests the escaping. kMax tests that the index stays a 64-bit integer all the way,
  // since a double cannot hold this value exactly.
  const ShowPosition full = position("a\"b", "s", kMax);
  EXPECT_EQ(full.to_text(), R"({"current":"a\"b","set":"s","index":18446744073709551615})");
  // canonical_text() sorts the keys by name, so index comes before set, where to_text() keeps the
  // order current, set, index. The two texts are not interchangeable in a comparison.
  EXPECT_EQ(morvel_base::json::canonical_text(full.to_json()),
            R"({"current":"a\"b","index":18446744073709551615,"set":"s"})");
  const Result<ShowPosition> back = ShowPosition::from_text(full.to_text());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(ShowPositionJson, ReadsMissingKeysAsNullAndTheArrayForm) {
  struct Case {
    std::string_view name;
    std::string_view json;
    ShowPosition expected;
  };
  // A missing key reads as null, so {} equals a position with nothing set. In the array form the
  // order replaces the keys: ["x","s",3] is current x, set s, index 3. Whether the ids exist is
  // not asked here; the follow calls do that.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"all null", R"({"current":null,"set":null,"index":null})", {}},
      {"keys in any order", R"({"index":0,"current":"x"})", position("x", std::nullopt, 0)},
      {"texts taken as they are", R"({"current":"","set":"not a uuid"})",
       position("", "not a uuid", std::nullopt)},
      {"array", R"(["x","s",3])", position("x", "s", 3)},
      {"array of nulls", "[null,null,null]", {}},
      {"largest index", R"({"index":18446744073709551615})",
       position(std::nullopt, std::nullopt, kMax)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ShowPosition> read = ShowPosition::from_text(c.json);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
    // The same JSON as an already parsed value has to give the same position, which keeps the two
    // readers in step.
    const Result<ShowPosition> from_value = ShowPosition::from_json(parsed(c.json));
    ASSERT_TRUE(from_value.has_value()) << from_value.error();
    EXPECT_EQ(*from_value, c.expected);
  }
}

TEST(ShowPositionJson, RefusesWhatIsNoPosition) {
  struct Case {
    std::string_view name;
    std::string_view json;
  };
  // An index has to be written as a whole number from 0 to 18446744073709551615. 1.0 and 1e2 are
  // refused although their values are whole, and 18446744073709551616 is one past the largest. An
  // array needs exactly three entries, so a fourth is refused even when it is null.
  const Case cases[] = {
      {"unknown key", R"({"current":null,"song":null})"},
      {"repeated key", R"({"current":"a","current":"b"})"},
      {"negative index", R"({"index":-1})"},
      {"fractional index", R"({"index":1.5})"},
      {"index with a fraction of zero", R"({"index":1.0})"},
      {"index with an exponent", R"({"index":1e2})"},
      {"index beyond 64 bits", R"({"index":18446744073709551616})"},
      {"index as text", R"({"index":"1"})"},
      {"current as number", R"({"current":5})"},
      {"set as boolean", R"({"set":true})"},
      {"array of two", R"(["a","s"])"},
      {"array of four", R"(["a","s",1,null])"},
      {"null", "null"},
      {"text", R"("a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tried as text only: a parsed object holds one value for each key, so a repeated key could no
    // longer be seen there.
    EXPECT_FALSE(ShowPosition::from_text(c.json).has_value());
  }
  // The value of current alone has kMaxPositionText characters; the braces, key and quotes around
  // it add 14 more, so the whole text is over that length.
  const std::string too_long =
      R"({"current":")" + std::string(following::kMaxPositionText, 'a') + R"("})";
  EXPECT_FALSE(ShowPosition::from_text(too_long).has_value());
}

TEST(StampedPositionJson, WritesAndReadsBack) {
  const StampedPosition stamped{"sessie", 7, position("x", std::nullopt, 2)};
  EXPECT_EQ(stamped.to_text(),
            R"({"session":"sessie","sequence":7,"position":{"current":"x","set":null,"index":2}})");
  EXPECT_EQ(morvel_base::json::canonical_text(stamped.to_json()),
            R"({"position":{"current":"x","index":2,"set":null},"sequence":7,"session":"sessie"})");
  const Result<StampedPosition> back = StampedPosition::from_text(stamped.to_text());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, stamped);
  // The array form nests: session, sequence, and then the position as an array of its own.
  const Result<StampedPosition> array = StampedPosition::from_text(R"(["sessie",7,["x",null,2]])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, stamped);
}

TEST(StampedPositionJson, RefusesMissingAndWrongValues) {
  struct Case {
    std::string_view name;
    std::string_view json;
  };
  // Unlike the keys inside a position, all three keys are required here. {} is itself a valid
  // position, so the cases that use it fail for the one reason their names give.
  const Case cases[] = {
      {"no position", R"({"session":"s","sequence":1})"},
      {"position null", R"({"session":"s","sequence":1,"position":null})"},
      {"no session", R"({"sequence":1,"position":{}})"},
      {"session as number", R"({"session":1,"sequence":1,"position":{}})"},
      {"no sequence", R"({"session":"s","position":{}})"},
      {"negative sequence", R"({"session":"s","sequence":-1,"position":{}})"},
      {"sequence as float", R"({"session":"s","sequence":1.0,"position":{}})"},
      {"bad position inside", R"({"session":"s","sequence":1,"position":{"index":-1}})"},
      {"unknown key", R"({"session":"s","sequence":1,"position":{},"leader":"x"})"},
      {"array of two", R"(["s",1])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(StampedPosition::from_text(c.json).has_value());
    EXPECT_FALSE(StampedPosition::from_json(parsed(c.json)).has_value());
  }
}

// A library of three songs (playing order without a set: alpha, Beta, charlie) and one
// setlist, kSetId, of charlie and alpha; nothing current and no active set.
class Following : public testing_support::FolderTest {
 protected:
  // gtest calls only the overriding SetUp(), so the base one has to be called here, before path_
  // is used. When the ASSERT in open() fails, gtest does not go on to the test body.
  void SetUp() override {
    FolderTest::SetUp();
    open(path_);
  }

  // Makes no save of its own, so it also works with a path that cannot be written, as
  // FailedSaveRestoresTheLibrary needs.
  void open(const fs::path& path) {
    Result<Controller> made = Controller::from_data(
        path, testing_support::three_songs(kActor, {kCharlie, kAlpha}), Persistence::Saved);
    ASSERT_TRUE(made.has_value()) << made.error();
    controller_.emplace(std::move(made).value());
  }

  Controller& controller() { return *controller_; }
  Runtime& runtime() { return ControllerTestAccess::runtime(*controller_); }
  Data& data() { return ControllerTestAccess::data(*controller_); }
  // Sets the three fields without the checks and counters of song/select. That allows positions
  // that do not fit, such as a stale place or a song that is gone. The save then brings the file
  // in step, so file_text() taken afterwards matches the data.
  void stand_at(std::optional<std::string_view> current, std::optional<std::string_view> set,
                std::optional<std::uint64_t> index) {
    Data& data = this->data();
    data.current = current.has_value() ? std::optional<std::string>(*current) : std::nullopt;
    data.active_set = set.has_value() ? std::optional<std::string>(*set) : std::nullopt;
    data.current_index = index;
    ASSERT_TRUE(controller().save().has_value());
  }

  std::optional<Controller> controller_;
};

TEST_F(Following, ShowPositionCountsThePlaceInThePlayingOrder) {
  // The stored place is stale; the position reports where the song stands now.
  stand_at(kAlpha, kSetId, 0);
  // The set is charlie, alpha, so alpha is reported at 1 whatever the stored 0 says.
  EXPECT_EQ(controller().show_position(), position(kAlpha, kSetId, 1));
  stand_at(kBeta, std::nullopt, std::nullopt);
  // No place is stored, yet Beta is reported at 1, between alpha and charlie. Plain byte order
  // would put the capital B first, so the playing order ignores case.
  EXPECT_EQ(controller().show_position(), position(kBeta, std::nullopt, 1));
  stand_at(std::nullopt, kSetId, 1);
  // Without a current song there is no index either, although 1 is stored; the set is still
  // reported.
  EXPECT_EQ(controller().show_position(), position(std::nullopt, kSetId, std::nullopt));
}

TEST_F(Following, StampRisesOnlyWhenThePositionChanged) {
  // Nothing has been stamped yet, so even the empty position counts as a change and takes the
  // sequence from 0 to 1. Stamping it a second time leaves the sequence at 1.
  const StampedPosition first = controller().stamped_position();
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.session, runtime().position_session);
  EXPECT_TRUE(morvel_base::uuid::is_uuid(first.session));
  EXPECT_EQ(first.position, ShowPosition{});
  EXPECT_EQ(controller().stamped_position(), first);

  stand_at(kBeta, std::nullopt, std::nullopt);
  const StampedPosition beta = controller().stamped_position();
  EXPECT_EQ(beta.sequence, 2u);
  EXPECT_EQ(beta.position, position(kBeta, std::nullopt, 1));

  // Only the place changes: alpha, renamed, now sorts after Beta.
  sync::Store& store = data().store;
  const std::string alpha_key = "song:" + std::string(kAlpha);
  // The edit names the song's current heads, so it replaces the old version and leaves no
  // conflict. The order becomes Beta, charlie, zulu, and Beta moves from 1 to 0 without being
  // edited itself.
  ASSERT_TRUE(
      store.edit(alpha_key, kActor, song(kAlpha, "zulu").to_json(), store.heads(alpha_key)));
  const StampedPosition moved = controller().stamped_position();
  EXPECT_EQ(moved.sequence, 3u);
  EXPECT_EQ(moved.position, position(kBeta, std::nullopt, 0));

  // A change that ends where it began between two stamps is not counted.
  stand_at(kCharlie, kSetId, std::nullopt);
  stand_at(kBeta, std::nullopt, std::nullopt);
  EXPECT_EQ(controller().stamped_position().sequence, 3u);

  // Choosing the current song again reaches followers as a new stamp of the same position.
  ASSERT_TRUE(controller()
                  .api("song/select", parsed(R"({"id":")" + std::string(kBeta) + R"("})"))
                  .has_value());
  // The re-selection has itself raised the sequence from 3 to 4. Stamping then finds the position
  // unchanged and adds nothing more.
  const StampedPosition again = controller().stamped_position();
  EXPECT_EQ(again.sequence, 4u);
  EXPECT_EQ(again.position, moved.position);
  EXPECT_EQ(again.session, first.session);
}

TEST_F(Following, StampSequenceStopsAtTheLargestValue) {
  // One below the largest value: the first stamp still rises to kMax, and the next one has no room
  // left.
  runtime().position_sequence = kMax - 1;
  EXPECT_EQ(controller().stamped_position().sequence, kMax);
  stand_at(kBeta, std::nullopt, std::nullopt);
  EXPECT_EQ(controller().stamped_position().sequence, kMax);
  // The new position is remembered although the sequence could not rise for it, so the stamp does
  // not stay stuck on the old one.
  EXPECT_EQ(runtime().last_position, position(kBeta, std::nullopt, 1));
}

TEST_F(Following, RefusesLeaderPositionsThatDoNotFit) {
  stand_at(kBeta, std::nullopt, 1);
  struct Case {
    std::string_view name;
    ShowPosition leader;
    std::string_view sentence;
  };
  // Places run from 0 to 2 in the library and from 0 to 1 in the set, so 3 and 2 are the first
  // past each end. Place 0 of the set holds charlie. alpha is at 1 in the set but at 0 in the
  // library, so an index has a meaning only together with its set.
  const Case cases[] = {
      {"unknown song", position(kUnknown, std::nullopt, std::nullopt), kSongMissing},
      {"song and set unknown: the song first", position(kUnknown, kUnknown, std::nullopt),
       kSongMissing},
      {"unknown set", position(kAlpha, kUnknown, std::nullopt), kSetMissing},
      {"unknown set without a song", position(std::nullopt, kUnknown, std::nullopt), kSetMissing},
      {"index without a song", position(std::nullopt, std::nullopt, 0), kPositionMoved},
      {"index at the end of the library", position(kCharlie, std::nullopt, 3), kPositionMoved},
      {"index at the end of the set", position(kAlpha, kSetId, 2), kPositionMoved},
      {"index holding another song", position(kAlpha, kSetId, 0), kPositionMoved},
      {"index in the library order, not the set's", position(kAlpha, std::nullopt, 1),
       kPositionMoved},
      {"largest index", position(kAlpha, std::nullopt, kMax), kPositionMoved},
  };
  const std::string before = file_text();
  const ino_t inode = file_inode();
  // A copy, because a refused report has to leave the recorder session alone even when it asks for
  // a new one.
  const std::string recorder_session = runtime().recorder_session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool renew : {false, true}) {
      const Result<bool> followed = controller().follow_recorder_position(c.leader, renew);
      ASSERT_FALSE(followed.has_value());
      EXPECT_EQ(followed.error(), c.sentence);
    }
    // The plain call gives the same sentences as the recorder one, so a leader's position is
    // judged alike on both ways in.
    const Result<bool> plain = controller().follow_position(c.leader);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(), c.sentence);
    EXPECT_EQ(controller().data().current, std::string(kBeta));
    EXPECT_EQ(controller().data().active_set, std::nullopt);
    EXPECT_EQ(runtime().selection_generation, 0u);
    EXPECT_EQ(runtime().recorder_session, recorder_session);
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(file_inode(), inode);
  }
}

TEST_F(Following, ChecksComeBeforeTheComparison) {
  // This device still shows a song that has since been deleted; a leader showing the same
  // position is refused all the same.
  stand_at(kUnknown, std::nullopt, std::nullopt);
  const Result<bool> followed =
      controller().follow_position(position(kUnknown, std::nullopt, std::nullopt));
  // Comparing first would find the two positions alike and answer false instead of this error.
  ASSERT_FALSE(followed.has_value());
  EXPECT_EQ(followed.error(), kSongMissing);
}

TEST_F(Following, AdoptsAndSavesAFittingPosition) {
  struct Case {
    std::string_view name;
    ShowPosition leader;
  };
  // Each position differs from the one before, starting from Beta at 1, so each is adopted and
  // adds one to the generation. Beta has no place in the set and is accepted there because no
  // index is given. The empty position is adopted like the others and clears what was set.
  const Case cases[] = {
      {"song at its place in the set", position(kAlpha, kSetId, 1)},
      {"song at its place in the library", position(kCharlie, std::nullopt, 2)},
      {"song outside the set, without index", position(kBeta, kSetId, std::nullopt)},
      {"set without song", position(std::nullopt, kSetId, std::nullopt)},
      {"nothing at all", ShowPosition{}},
  };
  stand_at(kBeta, std::nullopt, 1);
  std::uint64_t generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bool> followed = controller().follow_position(c.leader);
    ASSERT_TRUE(followed.has_value()) << followed.error();
    EXPECT_TRUE(*followed);
    EXPECT_EQ(runtime().selection_generation, ++generation);
    EXPECT_EQ(controller().data().current, c.leader.current);
    EXPECT_EQ(controller().data().active_set, c.leader.set);
    // The index is stored as the leader gave it; none stays none and is not filled in from the
    // playing order.
    EXPECT_EQ(controller().data().current_index, c.leader.index);
    // Reopened inside the loop, so each adoption is seen in the file before the next one replaces
    // it.
    const Result<Controller> reopened = Controller::create(path_);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    EXPECT_EQ(reopened->data().current, c.leader.current);
    EXPECT_EQ(reopened->data().active_set, c.leader.set);
    EXPECT_EQ(reopened->data().current_index, c.leader.index);
  }
}

TEST_F(Following, TheOwnPositionChangesNothing) {
  // Stored place 0 is stale; the position shown (and compared) is place 1 in the set.
  stand_at(kAlpha, kSetId, 0);
  const std::string before = file_text();
  const ino_t inode = file_inode();
  const Result<bool> followed = controller().follow_position(position(kAlpha, kSetId, 1));
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_FALSE(*followed);
  // The stale 0 stays, because a position that matches is not stored again.
  EXPECT_EQ(controller().data().current_index, 0u);
  EXPECT_EQ(runtime().selection_generation, 0u);
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(file_inode(), inode);

  // Comparing the whole position: the same song without an index is a different one.
  const Result<bool> without_index =
      controller().follow_position(position(kAlpha, kSetId, std::nullopt));
  ASSERT_TRUE(without_index.has_value()) << without_index.error();
  // The own position has index 1 and the leader's has none, so this one is adopted, and the stored
  // place goes from 0 to none.
  EXPECT_TRUE(*without_index);
  EXPECT_EQ(controller().data().current_index, std::nullopt);
}

TEST_F(Following, RecorderCountsEveryReportUnlessANewSessionBegins) {
  stand_at(kCharlie, kSetId, 0);
  const ShowPosition here = position(kCharlie, kSetId, 0);
  const ShowPosition there = position(kAlpha, kSetId, 1);
  const std::string first_session = runtime().recorder_session;

  struct Step {
    std::string_view name;
    ShowPosition leader;
    bool renew;
    // What the call returns: whether the position differed from the own one, not whether the
    // report was counted.
    bool adopted;
    // The total after the step, not the increase.
    std::uint64_t generation;
    bool new_session;
  };
  // The generation runs 1, 2, 2, 3, 4. Within a session each report adds one, even when the
  // position is the same. A new session with the same position adds nothing, and a move into a new
  // session adds one, not two.
  const Step steps[] = {
      {"same position, same session", here, false, false, 1, false},
      {"moved, same session", there, false, true, 2, false},
      {"same position, new session", there, true, false, 2, true},
      {"moved, new session", here, true, true, 3, true},
      {"same again", here, false, false, 4, false},
  };
  std::string session = first_session;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const Result<bool> followed = controller().follow_recorder_position(s.leader, s.renew);
    ASSERT_TRUE(followed.has_value()) << followed.error();
    EXPECT_EQ(*followed, s.adopted);
    EXPECT_EQ(runtime().selection_generation, s.generation);
    const std::string& now = runtime().recorder_session;
    EXPECT_EQ(now != session, s.new_session);
    EXPECT_TRUE(morvel_base::uuid::is_uuid(now));
    // The recorder session is a separate id from the session that stamps carry.
    EXPECT_NE(now, runtime().position_session);
    // Copied after each step, so the next step is compared with the latest session and not with
    // the first.
    session = now;
  }
}

TEST_F(Following, RecorderCountStopsAtTheLargestValue) {
  runtime().selection_generation = kMax;
  // Nothing is current in the fresh library, so this report equals the own position and is only
  // counted. The call after it adopts a new position. Both ways of raising the generation have to
  // stop at kMax instead of wrapping to 0.
  ASSERT_TRUE(controller().follow_recorder_position(ShowPosition{}, false).has_value());
  EXPECT_EQ(runtime().selection_generation, kMax);
  ASSERT_TRUE(controller().follow_position(position(kAlpha, std::nullopt, 0)).has_value());
  EXPECT_EQ(runtime().selection_generation, kMax);
}

TEST_F(Following, FailedSaveRestoresTheLibrary) {
  // A plain file takes the place of the library's folder, so the controller can be made but each
  // save fails.
  std::ofstream(folder_ / "blocker") << "x";
  open(folder_ / "blocker" / "library.json");
  const std::string before = controller().data().to_text();
  const std::string session = runtime().recorder_session;
  // The second round also tests the restoring done in the first. Had alpha stayed in the data, the
  // leader's position would equal the own one, and the call would answer false instead of failing.
  for (const bool renew : {false, true}) {
    SCOPED_TRACE(renew);
    // alpha does stand at place 1 of the set, so the position passes the checks and the save is
    // what fails.
    const Result<bool> followed =
        controller().follow_recorder_position(position(kAlpha, kSetId, 1), renew);
    ASSERT_FALSE(followed.has_value());
    EXPECT_EQ(followed.error(), "Not a directory (os error 20)");
    EXPECT_EQ(controller().data().to_text(), before);
    EXPECT_EQ(runtime().selection_generation, 0u);
    // Holds for renew as well: a new session begins only with a report that succeeds.
    EXPECT_EQ(runtime().recorder_session, session);
  }
}

}  // namespace
}  // namespace morvel_show_core
