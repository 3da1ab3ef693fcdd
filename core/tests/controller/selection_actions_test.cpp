/*
 * Drives the controller's song/select, song/step and link/set calls with JSON bodies and checks
 * what each leaves behind: the current song, its place in the list, the counters, the selection
 * log, library.json and the title datagram. The Selection fixture holds one controller on a
 * temporary folder; a test opens it, may change its runtime or data directly, calls the api and
 * can read the file back through a second controller. open() must come before controller(),
 * runtime(), data() or select(), which look into the optional it fills. Refused calls are checked
 * against the state and the file as they were before.
 */
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/text.h"
#include "base/src/udp.h"
#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/tests/controller_test_access.h"
#include "core/tests/library_fixture.h"
#include "core/tests/records_fixture.h"
#include "test_support/udp_listener.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_test_support::UdpListener;
using testing_support::kAlpha;
using testing_support::kBeta;
using testing_support::kCharlie;
using testing_support::kSetId;
using testing_support::song;

constexpr std::string_view kActor = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Stands for a second device, so that two edits made from the same heads end in a conflict.
constexpr std::string_view kOtherActor = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr std::string_view kPositionMoved = "Nummerpositie is gewijzigd; kies opnieuw";
constexpr std::string_view kSongMissing = "Nummer ontbreekt of heeft een conflict";

using Bytes = std::vector<std::uint8_t>;

// The OSC message the mixer app receives for `title`: address, type tag, padded title.
Bytes title_datagram(std::string_view title) {
  // The length 20 is passed because the literal holds zero bytes, at which a plain C string would
  // end. The address has 13 characters and takes 3 zeros to reach 16; the type tag ",s" takes 2
  // zeros to fill its 4 bytes.
  std::string text("/sorvane/song\0\0\0,s\0\0", 20);
  text += title;
  // An OSC string ends in at least one zero and fills up to a multiple of four. "Beta" has 4
  // characters and gets 4 zeros, not none; "charlie" has 7 and gets 1. Both datagrams come to 28
  // bytes.
  text.append(4 - title.size() % 4, '\0');
  return Bytes(text.begin(), text.end());
}

// A sender whose sockets cannot be opened, as when the process is out of descriptors.
class NoSockets final : public morvel_base::udp::DatagramSender {
 public:
  // LinkFailuresAreWarningsThatKeepTheSelection expects this text word for word as the warning, so
  // change the two together.
  Result<std::unique_ptr<morvel_base::udp::DatagramSocket>> open() override {
    return morvel_base::Error("Too many open files (os error 24)");
  }
};

// The text must be well-formed JSON. Wrong content, such as a float for a place, still parses and
// so reaches the controller's own checks.
bj::value body(std::string_view json) { return *morvel_base::json::parse(json, 1 << 16); }

class Selection : public testing_support::FolderTest {
 protected:
  Selection() : FolderTest(7) {}

  // The library of three_songs(), its set active where `set_songs` is not empty; saved to
  // library.json unless `persistence` is private.
  Controller& open(Persistence persistence = Persistence::Saved,
                   const std::vector<std::string_view>& set_songs = {}) {
    Data data = testing_support::three_songs(kActor, set_songs);
    if (!set_songs.empty()) {
      data.active_set = std::string(kSetId);
    }
    Result<Controller> made = Controller::from_data(path_, std::move(data), persistence);
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, so they compile only in
    // functions that return void.
    EXPECT_TRUE(made.has_value()) << made.error();
    // This replaces the controller of an earlier open(), so a test may call open() in a loop to
    // start each case fresh. References into the old controller's data or runtime must not be used
    // afterwards.
    controller_.emplace(std::move(made).value());
    // Saved here so that tests comparing file_text() or file_inode() have a file to start from.
    EXPECT_TRUE(controller_->save().has_value());
    return *controller_;
  }

  Controller& controller() { return *controller_; }
  // Gives tests the live runtime, to plant a sender or a counter value that the api would need far
  // too many calls to reach.
  Runtime& runtime() { return ControllerTestAccess::runtime(*controller_); }
  Data& data() { return ControllerTestAccess::data(*controller_); }
  Result<bj::value> select(std::string_view json) {
    return controller().api("song/select", body(json));
  }

  std::optional<Controller> controller_;
};

// The id goes in unescaped, which suits UUIDs; a quote or backslash in it would break the JSON.
std::string id_body(std::string_view id) { return R"({"id":")" + std::string(id) + R"("})"; }
// The index is written as bare digits, so even the largest 64-bit value arrives as a JSON integer
// and not as text.
std::string id_index_body(std::string_view id, std::uint64_t index) {
  return R"({"id":")" + std::string(id) + R"(","index":)" + std::to_string(index) + "}";
}

// Follows one new selection through the whole chain: stored, logged, announced under the same
// event id, received by a local listener and read back from the file.
TEST_F(Selection, NewSelectionSavesLogsAndSendsTheTitle) {
  const UdpListener mixer;
  ASSERT_NE(mixer.port(), 0);
  open();
  // The sender is in place before the link is switched on, and aims at the port the listener was
  // given.
  runtime().title_link.set_sender(std::make_unique<morvel_base::udp::LoopbackSender>(mixer.port()));
  const Result<bj::value> switched = controller().api("link/set", body(R"({"enabled":true})"));
  ASSERT_TRUE(switched.has_value()) << switched.error();

  // The playing order is alpha, Beta, charlie, so Beta belongs to place 1; another place would be
  // refused.
  const Result<bj::value> answer = select(id_index_body(kBeta, 1));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->is_object());
  EXPECT_TRUE(answer->as_object().contains("state"));
  EXPECT_TRUE(answer->as_object().at("warning").is_null());

  EXPECT_EQ(controller().data().current, std::string(kBeta));
  EXPECT_EQ(controller().data().current_index, 1u);
  EXPECT_EQ(runtime().selection_generation, 1u);
  // The show position is left to its stamping, which sees that it moved.
  EXPECT_EQ(runtime().position_sequence, 0u);
  ASSERT_EQ(runtime().selection_log.size(), 1u);
  const plugins::SongSelected& event = runtime().selection_log.front();
  EXPECT_EQ(event.song_id, kBeta);
  EXPECT_EQ(event.title, "Beta");
  EXPECT_TRUE(morvel_base::uuid::is_uuid(event.event_id));
  EXPECT_EQ(event.event_id, morvel_base::text::to_lower(event.event_id));
  // The log entry and the announcement share one event id, which ties a title sent over the link
  // to its selection.
  EXPECT_TRUE(runtime().title_link.announced().contains(event.event_id));

  const std::optional<Bytes> received = mixer.receive();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, title_datagram("Beta"));

  // The selection is in library.json, so it survives a restart.
  const Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->data().current, std::string(kBeta));
  EXPECT_EQ(reopened->data().current_index, 1u);
  // The log lives in the runtime and not in the file: the reopened controller knows the current
  // song but starts with an empty log.
  EXPECT_TRUE(ControllerTestAccess::runtime(*reopened).selection_log.empty());
}

TEST_F(Selection, WithoutAPositionStoresNoneAndAcceptsAnySettledSong) {
  // charlie is not in the active set; without a position it may still be chosen.
  open(Persistence::Saved, {kAlpha, kBeta});
  const Result<bj::value> answer = select(id_body(kCharlie));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(controller().data().current, std::string(kCharlie));
  // charlie has no place in the set, so none is stored, and the set stays active although its
  // songs do not include the current one.
  EXPECT_EQ(controller().data().current_index, std::nullopt);
  EXPECT_EQ(controller().data().active_set, std::string(kSetId));
}

TEST_F(Selection, ReselectionSavesNothingAndOnlyRaisesTheCounters) {
  open();
  // Selected while the link is still off, so announced() is empty here and any later entry would
  // come from a re-selection.
  ASSERT_TRUE(select(id_index_body(kCharlie, 2)).has_value());
  runtime().title_link.set_enabled(true);  // It would announce if called.
  const std::string before = file_text();
  const ino_t inode = file_inode();
  // A copy and not a reference, so that an entry added later shows up as a difference.
  const std::vector<plugins::SongSelected> log = runtime().selection_log;

  struct Case {
    std::string_view name;
    std::string body;
  };
  // Both bodies mean the current song at its current place; leaving the index out keeps the stored
  // place 2 instead of clearing it.
  const Case cases[] = {
      {"no position", id_body(kCharlie)},
      {"the position it stands at", id_index_body(kCharlie, 2)},
  };
  std::uint64_t generation = runtime().selection_generation;
  std::uint64_t sequence = runtime().position_sequence;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = select(c.body);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->as_object().at("warning").is_null());
    // A re-selection raises both counters by one, where a new selection raises the generation and
    // leaves the position sequence alone.
    EXPECT_EQ(runtime().selection_generation, ++generation);
    EXPECT_EQ(runtime().position_sequence, ++sequence);
    EXPECT_EQ(runtime().selection_log, log);
    EXPECT_TRUE(runtime().title_link.announced().empty());
    EXPECT_EQ(controller().data().current_index, 2u);
    EXPECT_EQ(file_text(), before);
    EXPECT_EQ(file_inode(), inode);  // Not even rewritten with the same bytes.
  }
}

// Alpha stands at places 0 and 2 of the set, so its id alone does not tell the two apart. The
// changed index makes the second call a new selection with its own log entry, generation and save.
TEST_F(Selection, TheOtherPlaceOfARepeatedSongIsANewSelection) {
  open(Persistence::Saved, {kAlpha, kBeta, kAlpha});
  ASSERT_TRUE(select(id_index_body(kAlpha, 0)).has_value());
  const ino_t inode = file_inode();
  const Result<bj::value> answer = select(id_index_body(kAlpha, 2));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(controller().data().current_index, 2u);
  EXPECT_EQ(runtime().selection_log.size(), 2u);
  EXPECT_EQ(runtime().selection_generation, 2u);
  // A save puts a new file in place of the old one. That is why an unchanged inode can prove
  // elsewhere that nothing was written.
  EXPECT_NE(file_inode(), inode);
  const Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->data().current_index, 2u);
}

TEST_F(Selection, RefusalsChangeNothing) {
  open();
  // One accepted selection comes first, so generation 1 and one log entry are the values each
  // refusal has to leave.
  ASSERT_TRUE(select(id_index_body(kAlpha, 0)).has_value());
  // Beta in conflict: two heads, as two devices that changed it independently leave it.
  sync::Store& store = data().store;
  const std::string beta_key = "song:" + std::string(kBeta);
  const std::set<std::string> heads = store.heads(beta_key);
  // The copy is taken before either edit, and both edits name the same heads, so neither version
  // replaces the other. The merge then keeps both as heads.
  sync::Store other = store;
  ASSERT_TRUE(other.edit(beta_key, kOtherActor, song(kBeta, "Beta live").to_json(), heads));
  ASSERT_TRUE(store.edit(beta_key, kActor, song(kBeta, "Beta studio").to_json(), heads));
  ASSERT_TRUE(store.merge(other).has_value());
  ASSERT_EQ(store.heads(beta_key).size(), 2u);
  // The edits went straight into the store, so the file is brought in step before its text is
  // taken for comparison.
  ASSERT_TRUE(controller().save().has_value());
  // Without Beta the playing order is alpha, charlie.

  struct Case {
    std::string_view name;
    std::string body;
    std::string_view sentence;
  };
  // With alpha at 0 and charlie at 1, place 2 is the first past the end. A conflict is reported
  // before the place is looked at. A malformed index is refused before the id is looked up, so "x"
  // can serve as id there; a null index counts as none, and that case fails on the missing id
  // instead.
  const Case cases[] = {
      {"unknown song", id_body("50000000-0000-4000-8000-000000000000"), kSongMissing},
      {"song in conflict", id_body(kBeta), kSongMissing},
      {"song in conflict at the place it would have", id_index_body(kBeta, 1), kSongMissing},
      {"place beyond the list", id_index_body(kCharlie, 2), kPositionMoved},
      {"place holding another song", id_index_body(kCharlie, 0), kPositionMoved},
      {"current song at another place", id_index_body(kAlpha, 1), kPositionMoved},
      {"largest place", id_index_body(kAlpha, std::numeric_limits<std::uint64_t>::max()),
       kPositionMoved},
      {"negative place", R"({"id":"x","index":-1})", "Nummerpositie ongeldig"},
      {"place as float", R"({"id":"x","index":1.0})", "Nummerpositie ongeldig"},
      {"place as text", R"({"id":"x","index":"1"})", "Nummerpositie ongeldig"},
      {"place checked before the id", R"({"index":false})", "Nummerpositie ongeldig"},
      {"no id", R"({"index":null})", "Nummer-id ontbreekt"},
      {"id as number", R"({"id":7})", "Nummer-id ontbreekt"},
      {"no body", "null", "Nummer-id ontbreekt"},
  };
  const std::string before = file_text();
  // A copy of the library, compared below through to_text(), so a change that never reached the
  // file would be noticed too.
  const Data data = controller().data();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = select(c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(controller().data().to_text(), data.to_text());
    EXPECT_EQ(runtime().selection_generation, 1u);
    EXPECT_EQ(runtime().position_sequence, 0u);
    EXPECT_EQ(runtime().selection_log.size(), 1u);
    EXPECT_EQ(file_text(), before);
  }
}

TEST_F(Selection, FailedSaveLeavesEverythingAsItWas) {
  // The library's folder is a file, so the save cannot write.
  std::ofstream(folder_ / "blocker") << "x";
  path_ = folder_ / "blocker" / "library.json";
  // The library is built by hand because open() expects its save to succeed.
  Data data = Controller::fresh_data();
  data.actor = std::string(kActor);
  // The empty set of heads makes this the first version of the song, with nothing to replace.
  EXPECT_TRUE(data.store.edit("song:" + std::string(kAlpha), data.actor,
                              song(kAlpha, "alpha").to_json(), {}));
  Result<Controller> made = Controller::from_data(path_, std::move(data), Persistence::Saved);
  ASSERT_TRUE(made.has_value()) << made.error();
  Controller& broken = *made;
  // The link is on, so an announcement made before the save had succeeded would show in
  // announced().
  ControllerTestAccess::runtime(broken).title_link.set_enabled(true);

  const Result<bj::value> answer = broken.api("song/select", body(id_body(kAlpha)));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Not a directory (os error 20)");
  // The current song is none again, and counters, log and link show no trace of the failed call.
  EXPECT_EQ(broken.data().current, std::nullopt);
  EXPECT_EQ(ControllerTestAccess::runtime(broken).selection_generation, 0u);
  EXPECT_EQ(ControllerTestAccess::runtime(broken).position_sequence, 0u);
  EXPECT_TRUE(ControllerTestAccess::runtime(broken).selection_log.empty());
  EXPECT_TRUE(ControllerTestAccess::runtime(broken).title_link.announced().empty());
}

TEST_F(Selection, TheLogKeepsTheLast100OldestFirst) {
  open(Persistence::Private);
  std::vector<std::string> event_ids;
  for (int i = 0; i < 150; ++i) {
    // The songs alternate so that each call is a new selection; the same song twice would be a
    // re-selection and add nothing to the log.
    ASSERT_TRUE(select(id_body(i % 2 == 0 ? kAlpha : kBeta)).has_value());
    event_ids.push_back(runtime().selection_log.back().event_id);
  }
  const std::vector<plugins::SongSelected>& log = runtime().selection_log;
  ASSERT_EQ(log.size(), 100u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    // Of the events 0 to 149 the log keeps 50 to 149, so log[0] is event 50 and log[99] is event
    // 149. Event 50 has an even number, hence alpha; 149 is odd, hence Beta.
    EXPECT_EQ(log[i].event_id, event_ids[50 + i]) << i;
  }
  EXPECT_EQ(log.front().song_id, kAlpha);  // The 51st selection.
  EXPECT_EQ(log.back().song_id, kBeta);
  // The generation is not bound to the size of the log: it still counts the 50 selections whose
  // entries were dropped.
  EXPECT_EQ(runtime().selection_generation, 150u);
}

TEST_F(Selection, LinkFailuresAreWarningsThatKeepTheSelection) {
  open();
  // Off in this run: nothing is sent and there is no warning, even without a sender.
  Result<bj::value> answer = select(id_body(kAlpha));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->as_object().at("warning").is_null());
  EXPECT_EQ(runtime().selection_log.size(), 1u);

  runtime().title_link.set_sender(std::make_unique<NoSockets>());
  // Switched on through the runtime, because link/set would announce the current song, alpha, at
  // once.
  runtime().title_link.set_enabled(true);
  answer = select(id_body(kBeta));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The call still succeeds. The sender's error travels as the warning, while the current song,
  // the log and the file have moved on to Beta.
  EXPECT_EQ(answer->as_object().at("warning"), bj::value("Too many open files (os error 24)"));
  EXPECT_EQ(controller().data().current, std::string(kBeta));
  EXPECT_EQ(runtime().selection_log.size(), 2u);
  const Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->data().current, std::string(kBeta));
}

// Both counters are unsigned, so one step past the largest value would wrap to 0 and break their
// rising order.
TEST_F(Selection, CountersStopAtTheLargestValue) {
  open();
  ASSERT_TRUE(select(id_body(kAlpha)).has_value());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  runtime().selection_generation = kMax;
  runtime().position_sequence = kMax;
  ASSERT_TRUE(select(id_body(kAlpha)).has_value());  // Re-selection raises both.
  ASSERT_TRUE(select(id_body(kBeta)).has_value());   // A new one raises the generation.
  EXPECT_EQ(runtime().selection_generation, kMax);
  EXPECT_EQ(runtime().position_sequence, kMax);
}

// Without a current song, a step forward enters at the first place and a step back at the last.
// Otherwise the place moves by one around the three songs: forward from 2 gives 0, back from 0
// gives 2.
TEST_F(Selection, StepWrapsAtBothEnds) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> from;  // Place of the current song; none: no current song.
    int direction;
    std::uint64_t to;
    std::string_view song;
  };
  const Case cases[] = {
      {"forward without a current song", std::nullopt, 1, 0, kAlpha},
      {"back without a current song", std::nullopt, -1, 2, kCharlie},
      {"forward", 0, 1, 1, kBeta},
      {"back", 2, -1, 1, kBeta},
      {"forward from the last", 2, 1, 0, kAlpha},
      {"back from the first", 0, -1, 2, kCharlie},
  };
  const std::string_view order[] = {kAlpha, kBeta, kCharlie};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh controller, so "no current song" does not depend on what an earlier
    // case chose.
    open(Persistence::Private);
    if (c.from.has_value()) {
      // A place that holds another song is refused, so order[] has to match the playing order of
      // three_songs().
      ASSERT_TRUE(select(id_index_body(order[*c.from], *c.from)).has_value());
    }
    const std::string step = R"({"direction":)" + std::to_string(c.direction) + "}";
    const Result<bj::value> answer = controller().api("song/step", body(step));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->as_object().contains("state"));
    EXPECT_EQ(controller().data().current, std::string(c.song));
    EXPECT_EQ(controller().data().current_index, c.to);
  }
}

TEST_F(Selection, StepFollowsTheActiveSet) {
  // The set holds charlie and alpha, so a step back from no song lands on alpha at place 1. In
  // library order it would be charlie at place 2.
  open(Persistence::Private, {kCharlie, kAlpha});
  const Result<bj::value> answer = controller().api("song/step", body(R"({"direction":-1})"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(controller().data().current, std::string(kAlpha));
  EXPECT_EQ(controller().data().current_index, 1u);
}

TEST_F(Selection, StepRefusals) {
  struct Case {
    std::string_view name;
    std::string_view body;
  };
  // The direction has to be the integer 1 or -1. A float is refused even when its value is 1, and
  // an absent direction does not default to forward.
  const Case cases[] = {
      {"absent", "{}"},
      {"null", R"({"direction":null})"},
      {"zero", R"({"direction":0})"},
      {"two", R"({"direction":2})"},
      {"float", R"({"direction":1.0})"},
      {"text", R"({"direction":"1"})"},
  };
  open(Persistence::Private);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = controller().api("song/step", body(c.body));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Ongeldige nummerstap");
  }
  EXPECT_EQ(controller().data().current, std::nullopt);

  // An active set that no longer exists leaves an empty list; the direction is checked first.
  data().active_set = "50000000-0000-4000-8000-000000000000";
  Result<bj::value> answer = controller().api("song/step", body(R"({"direction":1})"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Deze lijst is leeg");
  answer = controller().api("song/step", body(R"({"direction":1.0})"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Ongeldige nummerstap");
}

TEST_F(Selection, StepInAnEmptyLibrary) {
  // Here the list is empty because there are no songs at all, not because a set is gone. open() is
  // not used, as it would bring in three songs.
  Result<Controller> made =
      Controller::from_data(path_, Controller::fresh_data(), Persistence::Private);
  ASSERT_TRUE(made.has_value()) << made.error();
  const Result<bj::value> answer = made->api("song/step", body(R"({"direction":-1})"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Deze lijst is leeg");
}

TEST_F(Selection, LinkSwitchIsSavedAndAnnouncesTheCurrentSong) {
  const UdpListener mixer;
  ASSERT_NE(mixer.port(), 0);
  open();
  runtime().title_link.set_sender(std::make_unique<morvel_base::udp::LoopbackSender>(mixer.port()));

  // No current song: switched on without an announcement.
  Result<bj::value> answer = controller().api("link/set", body(R"({"enabled":true})"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->as_object().at("warning").is_null());
  EXPECT_TRUE(answer->as_object().contains("state"));
  EXPECT_TRUE(runtime().title_link.enabled());
  EXPECT_TRUE(runtime().title_link.announced().empty());
  // Read back through a second controller, so this checks the file and not the first controller's
  // memory.
  EXPECT_EQ(Controller::create(path_)->data().local_title_link, true);

  // Off: a selection sends nothing.
  ASSERT_TRUE(controller().api("link/set", body(R"({"enabled":false})")).has_value());
  EXPECT_FALSE(runtime().title_link.enabled());
  // Off is stored as false, which stays distinct from the none of a switch that was never set.
  EXPECT_EQ(Controller::create(path_)->data().local_title_link, false);
  ASSERT_TRUE(select(id_body(kCharlie)).has_value());
  EXPECT_TRUE(runtime().title_link.announced().empty());

  // On again with a current song: its title goes out at once, under a fresh event id.
  answer = controller().api("link/set", body(R"({"enabled":true})"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->as_object().at("warning").is_null());
  const std::set<std::string>& announced = runtime().title_link.announced();
  ASSERT_EQ(announced.size(), 1u);
  const std::string& event_id = *announced.begin();
  ASSERT_TRUE(event_id.starts_with("snapshot:"));
  // "snapshot:" has 9 characters and the UUID after it 36, 45 in all. The prefix sets this id
  // apart from a selection's event id, which is a bare UUID.
  EXPECT_TRUE(morvel_base::uuid::is_uuid(std::string_view(event_id).substr(9)));
  EXPECT_EQ(event_id.size(), 9u + 36u);
  const std::optional<Bytes> received = mixer.receive();
  ASSERT_TRUE(received.has_value());
  // charlie was selected while the link was off, so this datagram comes from the switch and not
  // from the selection.
  EXPECT_EQ(*received, title_datagram("charlie"));
  // The announcement is no selection.
  EXPECT_EQ(runtime().selection_log.size(), 1u);
}

TEST_F(Selection, LinkSwitchRefusalsAndFailedSave) {
  open();
  const std::string before = file_text();
  // Only a JSON boolean is accepted: the text "true" and the number 1 are not converted, and a
  // missing key is no request to switch off.
  for (const std::string_view refused :
       {R"({"enabled":"true"})", R"({"enabled":1})", R"({"enabled":null})", "{}"}) {
    SCOPED_TRACE(refused);
    const Result<bj::value> answer = controller().api("link/set", body(refused));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Pluginstatus ongeldig");
  }
  EXPECT_EQ(file_text(), before);
  EXPECT_FALSE(runtime().title_link.enabled());

  // A failed save puts the old switch back and leaves the runtime switch off.
  fs::remove(path_);
  // A directory with something in it now stands where the file has to go, so a save cannot put a
  // file there. The old file had to be removed first, as a directory cannot be made over it.
  fs::create_directories(path_ / "in-the-way");
  const Result<bj::value> answer = controller().api("link/set", body(R"({"enabled":true})"));
  ASSERT_FALSE(answer.has_value());
  // The system's wording is left open; what counts is that the error is not the refusal of a bad
  // body.
  EXPECT_NE(answer.error(), "Pluginstatus ongeldig");
  // The value before the call was none, and that is what comes back, not false.
  EXPECT_EQ(controller().data().local_title_link, std::nullopt);
  EXPECT_FALSE(runtime().title_link.enabled());
}

}  // namespace
}  // namespace morvel_show_core
