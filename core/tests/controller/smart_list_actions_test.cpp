/*
 * Drives the smart/save, smart/preview and smart/freeze actions through controller().api and
 * checks the answer, the stored set or the refusal sentence. The fixture stores three songs, and
 * the tests build specs that pick among them by title or by times performed. A save body carries
 * the heads the set has when the body is built, so it must be built after the last write to that
 * set. Saving stores the spec as text beside the songs it resolves to, while preview and freeze
 * resolve rules at the moment they are called, against the songs and the clock as they then stand.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/src/agenda.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/src/smartlists.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

using testing_support::kStale;
using testing_support::parsed;
using testing_support::song;
using testing_support::with;

namespace bj = boost::json;
namespace fs = std::filesystem;
using smartlists::Rule;
using smartlists::Spec;

// The refusal sentences are spelled out here instead of being taken from the controller, so
// rewording one there means changing it here as well.
constexpr std::string_view kUnknown = "Onbekende slimme-lijstactie";
constexpr std::string_view kCheckFilters = "Controleer de filters";
constexpr std::string_view kCheckSmartList = "Controleer de slimme lijst";
constexpr std::string_view kNoSilentReplace =
    "Maak een nieuwe slimme lijst; een vaste set wordt niet stil vervangen";
constexpr std::string_view kChoose = "Kies een slimme lijst";
constexpr std::string_view kMissing = "Slimme lijst ontbreekt of heeft een conflict";
constexpr std::string_view kAlreadyFixed = "Dit is al een vaste diredadi";
constexpr std::string_view kBadSettings = "Ongeldige slimme-lijstinstellingen";
constexpr std::string_view kDamagedFilters = "Slimme-lijstfilters zijn beschadigd";
constexpr std::string_view kTooMany =
    "Meer dan 300 nummers gevonden. Verfijn de filters of gebruik Alle nummers.";

constexpr std::string_view kZee = "6f1c2a4e-0b7d-4c55-9a63-00000000000a";
constexpr std::string_view kZeeland = "6f1c2a4e-0b7d-4c55-9a63-00000000000b";
constexpr std::string_view kBergen = "6f1c2a4e-0b7d-4c55-9a63-00000000000c";
// SetUp stores neither of these sets. A test saves or puts them itself, so the first save under
// kSmart creates the set.
constexpr std::string_view kSmart = "9b2d7e10-3c4f-4a1b-8e2d-000000000001";
constexpr std::string_view kFixed = "9b2d7e10-3c4f-4a1b-8e2d-000000000002";

// Songs whose title contains `part`, sorted by title.
Spec title_contains(std::string_view part) {
  // The expected results depend on matching without regard to case: "zee" finds "Zee" and
  // "Zeeland", "berg" finds "Bergen".
  Spec spec;
  spec.rules.push_back(
      Rule{smartlists::field::kTitle, smartlists::op::kContains, std::string(part)});
  return spec;
}

// Gives song ids as the JSON array an answer holds, so the two compare as values, order included.
bj::value ids(const std::vector<std::string_view>& list) {
  bj::array array;
  for (std::string_view id : list) {
    array.emplace_back(id);
  }
  return array;
}

class ControllerSmart : public testing_support::LibraryTest {
 protected:
  ControllerSmart() : LibraryTest(7) {}

  void SetUp() override {
    LibraryTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the code below would go on to use a library that was not set up.
    if (HasFatalFailure()) {
      return;
    }
    // Two of the three titles contain "zee" and one does not, so a filter that takes everything or
    // nothing shows up in the expected songs.
    for (const Song& record :
         {song(kZee, "Zee"), song(kZeeland, "Zeeland"), song(kBergen, "Bergen")}) {
      put(std::string(kSongPrefix) + record.id, record.to_json());
    }
  }
  // Reads the heads the store holds now for one set. A save that changes an existing set has to
  // name them, and for a set that has none the array is empty.
  bj::value heads(std::string_view set_id) {
    bj::array list;
    for (const std::string& head :
         controller().data().store.heads(std::string(kSetPrefix) + std::string(set_id))) {
      list.emplace_back(head);
    }
    return list;
  }
  // The heads are read when the body is built, not when it is sent. A body built before another
  // write to the same set therefore goes stale, while one built for a new set carries an empty
  // array.
  bj::value save_body(std::string_view id, std::string_view name, const Spec& spec) {
    return with({{"id", bj::string(id)},
                 {"name", bj::string(name)},
                 {"spec", spec.to_json()},
                 {"heads", heads(id)}});
  }
  // Hands out a copy, so a set taken before an action can be compared with the stored one after
  // it. An id that is not stored gives nullopt, and tests that dereference the result directly
  // rely on an earlier save or put.
  std::optional<Setlist> stored(std::string_view id) {
    for (Setlist& set : controller().stored_sets()) {
      if (set.id == id) {
        return set;
      }
    }
    return std::nullopt;
  }
};

TEST_F(ControllerSmart, SaveStoresTheRulesAndTheResolvedSongs) {
  // The name goes in with spaces and a tab around it and is expected back as "Zeeliedjes", so
  // trimming happens before the set is stored.
  const Result<bj::value> answer =
      controller().api("smart/save", save_body(kSmart, "  Zeeliedjes \t", title_contains("zee")));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_TRUE(answer->is_object());
  EXPECT_TRUE(answer->as_object().contains("item_heads"));  // The state snapshot.

  const std::optional<Setlist> set = stored(kSmart);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->name, "Zeeliedjes");
  // Resolved songs are stored in title order: "Zee" comes before "Zeeland".
  EXPECT_EQ(set->songs, (std::vector<std::string>{std::string(kZee), std::string(kZeeland)}));
  ASSERT_TRUE(set->source_fields.contains(smartlists::kSpecKey));
  // The spec is kept as its own text form under one key. Together with the size check below, this
  // shows that a new smart list gets no other source fields.
  EXPECT_EQ(set->source_fields.at(std::string(smartlists::kSpecKey)),
            title_contains("zee").to_text());
  EXPECT_EQ(set->source_fields.size(), 1u);
  EXPECT_FALSE(set->source_id.has_value());
}

TEST_F(ControllerSmart, SaveAgainNeedsTheCurrentHeads) {
  ASSERT_TRUE(controller().api("smart/save", save_body(kSmart, "Zee", title_contains("zee"))));
  // This body is built after the first save, so it holds the heads that save left and the change
  // is accepted. The new rules replace the stored songs too, not just the name.
  const Result<bj::value> updated =
      controller().api("smart/save", save_body(kSmart, "Bergen", title_contains("berg")));
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(stored(kSmart)->songs, std::vector<std::string>{std::string(kBergen)});
  EXPECT_EQ(stored(kSmart)->name, "Bergen");

  // Empty heads are right for a set that does not exist yet. Here the set exists, so the same body
  // now counts as stale.
  bj::value stale = save_body(kSmart, "Weer", title_contains("zee"));
  stale.as_object()["heads"] = bj::array();
  expect_refused("smart/save", stale, kStale);
}

TEST_F(ControllerSmart, SaveKeepsOtherSourceFieldsAndDropsTheImportError) {
  // An imported list whose filters could not be converted: it carries an error text instead of a
  // spec, next to a source id and a field that has nothing to do with filters.
  Setlist imported;
  imported.id = std::string(kSmart);
  imported.name = "Uit BandHelper";
  imported.source_id = "bh-17";
  imported.source_fields = {{std::string(smartlists::kImportErrorKey), "Onbekende sorteerrichting"},
                            {"origin", "bandhelper"}};
  put(std::string(kSetPrefix) + imported.id, imported.to_json());
  // While the error is kept, the list cannot be frozen: the error is the answer.
  expect_refused("smart/freeze", with({{"id", bj::string(kSmart)}}), "Onbekende sorteerrichting");

  // A successful save gives the list a usable spec, so the error no longer applies and must go, or
  // freezing would still be refused with it. The source id and "origin" stay as they were. Of the
  // three titles, only "Zeeland" contains "land".
  const Result<bj::value> answer =
      controller().api("smart/save", save_body(kSmart, "Nieuw", title_contains("land")));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Setlist set = *stored(kSmart);
  EXPECT_EQ(set.source_id, "bh-17");
  EXPECT_FALSE(set.source_fields.contains(smartlists::kImportErrorKey));
  EXPECT_EQ(set.source_fields.at("origin"), "bandhelper");
  EXPECT_EQ(set.songs, std::vector<std::string>{std::string(kZeeland)});
}

TEST_F(ControllerSmart, SaveTurnsOnlyAnEmptyFixedSetIntoASmartList) {
  // One song is enough to make this a filled fixed set. Turning it into a smart list would
  // overwrite a hand-made choice with resolved songs, so the save is refused.
  Setlist fixed;
  fixed.id = std::string(kFixed);
  fixed.name = "Vast";
  fixed.songs = {std::string(kBergen)};
  put(std::string(kSetPrefix) + fixed.id, fixed.to_json());
  expect_refused("smart/save", save_body(kFixed, "Slim", title_contains("zee")), kNoSilentReplace);

  // With the songs gone there is nothing to lose, and the same save is accepted. The 30 between
  // songs is set to show that the save changes the stored set instead of building a new one from
  // the body.
  fixed.songs.clear();
  fixed.timing.between_songs = 30;
  put(std::string(kSetPrefix) + fixed.id, fixed.to_json());
  const Result<bj::value> answer =
      controller().api("smart/save", save_body(kFixed, "Slim", title_contains("zee")));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const Setlist set = *stored(kFixed);
  EXPECT_TRUE(smartlists::is_smart(set));
  EXPECT_EQ(set.songs.size(), 2u);
  EXPECT_EQ(set.timing.between_songs, 30);  // The durations stay.
}

TEST_F(ControllerSmart, SaveRefusalsLeaveTheLibraryAlone) {
  // Each body below starts from this valid one and differs in one respect, so the refusal can be
  // traced to that difference.
  const bj::value good = save_body(kSmart, "Zee", title_contains("zee"));
  bj::value extra = good;
  extra.as_object()["breaks"] = bj::array();
  bj::value no_heads = good;
  no_heads.as_object().erase("heads");
  bj::value bad_spec = good;
  bad_spec.as_object()["spec"] = "zee";
  bj::value number_heads = good;
  number_heads.as_object()["heads"] = parsed("[1]");
  Spec invalid = title_contains("zee");
  // A spec with logic 3 has the right shape but a value that is not allowed. It gets the settings
  // sentence, whereas a spec that is a plain text gets the general one.
  invalid.logic = 3;
  struct Case {
    const char* name;
    bj::value body;
    std::string_view sentence;
  };
  // The order of checks shows in the sentences: a body of the wrong shape gets kCheckSmartList, a
  // well-formed spec with a bad value kBadSettings, and a name that trims to nothing the setlist's
  // own message.
  const Case cases[] = {
      {"null body", nullptr, kCheckSmartList},
      {"extra key", extra, kCheckSmartList},
      {"no heads", no_heads, kCheckSmartList},
      {"spec a text", bad_spec, kCheckSmartList},
      {"heads of numbers", number_heads, kCheckSmartList},
      {"invalid spec", save_body(kSmart, "Zee", invalid), kBadSettings},
      {"name only white space", save_body(kSmart, " \t ", title_contains("zee")),
       "Diredadigegevens ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused("smart/save", c.body, c.sentence);
  }
  // The array form in field order is a body too.
  const bj::value array{bj::string(kSmart), "Zee", title_contains("zee").to_json(), bj::array()};
  ASSERT_TRUE(controller().api("smart/save", array).has_value());
}

TEST_F(ControllerSmart, PreviewAnswersTheMatchesAndChangesNothing) {
  // The text of the whole library is taken before and compared after, so a preview that stored a
  // set or touched a song would be noticed.
  const std::string before = controller().data().to_text();
  const Result<bj::value> answer =
      controller().api("smart/preview", with({{"spec", title_contains("zee").to_json()}}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The expected text is pieced together around the two ids and reads as count 2 with Zee before
  // Zeeland, the same title order a save stores.
  EXPECT_EQ(*answer, parsed(R"({"count":2,"songs":[")" + std::string(kZee) + R"(",")" +
                            std::string(kZeeland) + R"("]})"));
  EXPECT_EQ(controller().data().to_text(), before);

  expect_refused("smart/preview", bj::object(), kCheckFilters);
  // 1.0 parses as a floating-point number, so the spec cannot be read and gets kCheckFilters. The
  // whole number 3 can be read but is not allowed, hence the other sentence on the next line.
  expect_refused("smart/preview", with({{"spec", parsed(R"({"logic":1.0})")}}), kCheckFilters);
  expect_refused("smart/preview", with({{"spec", parsed(R"({"logic":3})")}}), kBadSettings);
}

TEST_F(ControllerSmart, PreviewAllowsAtMostThreeHundredSongs) {
  // The ids run from ...000000000000 to ...000000000297, each 36 characters long, so they fit the
  // buffer with their closing zero. Bergen is stored too but does not match.
  for (int i = 0; i < 298; ++i) {  // With Zee and Zeeland: 300 songs contain "zee".
    char id[40];
    std::snprintf(id, sizeof id, "1a2b3c4d-0000-4000-8000-%012d", i);
    put(std::string(kSongPrefix) + id, song(id, "Zee " + std::to_string(i)).to_json());
  }
  const bj::value body = with({{"spec", title_contains("zee").to_json()}});
  const Result<bj::value> answer = controller().api("smart/preview", body);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->at("count"), bj::value(300u));

  // One more title with "zee" makes 301 matches. The preview is then refused as a whole instead of
  // being cut off at 300.
  put(std::string(kSongPrefix) + "1a2b3c4d-0000-4000-8000-999999999999",
      song("1a2b3c4d-0000-4000-8000-999999999999", "Zeerover").to_json());
  expect_refused("smart/preview", body, kTooMany);
}

TEST_F(ControllerSmart, ResolvesPerformancesAtTheClockOfTheAction) {
  Setlist fixed;
  fixed.id = std::string(kFixed);
  fixed.name = "Optreden";
  fixed.songs = {std::string(kBergen)};
  put(std::string(kSetPrefix) + fixed.id, fixed.to_json());
  // An all-day gig that points to the fixed set by id. Bergen is in that set, so it is the one
  // song that can count as performed.
  agenda::Event gig;
  gig.uid = "gig-1";
  gig.id = agenda::event_id(gig.uid);
  gig.title = "Optreden";
  gig.start = "2023-11-10";
  gig.end = "2023-11-11";
  gig.all_day = true;
  gig.source_present = true;
  gig.set_id = std::string(kFixed);
  put(std::string(agenda::kItemPrefix) + gig.id, gig.to_json());

  // The rule asks for songs performed more than 0 times; the number is given as text, like the
  // other rule values.
  Spec performed;
  performed.rules.push_back(
      Rule{smartlists::field::kTimesPerformed, smartlists::op::kGreater, "0"});
  const bj::value body = with({{"spec", performed.to_json()}});

  // On 1 November the gig of the 10th still lies ahead, so nothing counts as performed. The list
  // is saved in that state, with no songs.
  clock_.set(std::chrono::sys_days{std::chrono::year{2023} / 11 / 1});  // Before the gig.
  EXPECT_EQ(controller().api("smart/preview", body)->at("count"), bj::value(0u));
  ASSERT_TRUE(controller().api("smart/save", save_body(kSmart, "Gespeeld", performed)));
  EXPECT_TRUE(stored(kSmart)->songs.empty());

  // Nothing in the library has changed since the save, just the clock, yet the same preview body
  // now finds Bergen.
  clock_.set(std::chrono::sys_days{std::chrono::year{2023} / 11 / 20});  // After it.
  EXPECT_EQ(controller().api("smart/preview", body)->at("songs"), ids({kBergen}));
  // The stored list is still the empty one from before the gig. Bergen in the copy shows that
  // freezing resolves the rules again instead of copying the stored songs.
  const Result<bj::value> frozen =
      controller().api("smart/freeze", with({{"id", bj::string(kSmart)}}));
  ASSERT_TRUE(frozen.has_value()) << frozen.error();
  ASSERT_EQ(controller().stored_sets().size(), 3u);
  // The copy gets an id the test cannot know beforehand, so it is found as the third set, the one
  // that is neither kSmart nor kFixed.
  for (const Setlist& set : controller().stored_sets()) {
    if (set.id != kSmart && set.id != kFixed) {
      EXPECT_EQ(set.songs, std::vector<std::string>{std::string(kBergen)});
    }
  }
}

TEST_F(ControllerSmart, FreezeAddsAFixedCopyBesideTheSmartList) {
  ASSERT_TRUE(
      controller().api("smart/save", save_body(kSmart, "Zeeliedjes", title_contains("zee"))));
  const Setlist smart = *stored(kSmart);
  // A song added later shows in the copy: it takes the list as it resolves now.
  put(std::string(kSongPrefix) + "6f1c2a4e-0b7d-4c55-9a63-00000000000d",
      song("6f1c2a4e-0b7d-4c55-9a63-00000000000d", "Zeemeeuw").to_json());

  struct Case {
    const char* name;
    bj::value body;
    std::string expected_name;
  };
  // A name that is missing or is not a text falls back to the list's own name instead of being
  // refused. A usable name is trimmed, as it is on save.
  const Case cases[] = {
      {"own name", with({{"id", bj::string(kSmart)}}), "Zeeliedjes"},
      {"given name trimmed", with({{"id", bj::string(kSmart)}, {"name", "  Vaste zee  "}}),
       "Vaste zee"},
      {"name not a text", with({{"id", bj::string(kSmart)}, {"name", 5}}), "Zeeliedjes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each turn adds another copy, so the list to compare with has to be taken again before every
    // freeze.
    const std::vector<Setlist> before = controller().stored_sets();
    const Result<bj::value> answer = controller().api("smart/freeze", c.body);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->as_object().contains("item_heads"));
    const std::vector<Setlist> after = controller().stored_sets();
    ASSERT_EQ(after.size(), before.size() + 1);
    std::optional<Setlist> copy;
    // The new set is the one whose id was not there before.
    for (const Setlist& set : after) {
      if (std::none_of(before.begin(), before.end(),
                       [&](const Setlist& old) { return old.id == set.id; })) {
        copy = set;
      }
    }
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(morvel_base::uuid::is_uuid(copy->id));
    EXPECT_NE(copy->id, kSmart);
    EXPECT_EQ(copy->name, c.expected_name);
    // Three songs, although the stored list holds two: Zeemeeuw was added after the save and sorts
    // behind Zeeland.
    EXPECT_EQ(copy->songs, (std::vector<std::string>{std::string(kZee), std::string(kZeeland),
                                                     "6f1c2a4e-0b7d-4c55-9a63-00000000000d"}));
    // Without the spec among its source fields the copy is an ordinary set, and later changes to
    // songs or rules do not reach it.
    EXPECT_TRUE(copy->source_fields.empty());
    EXPECT_FALSE(copy->source_id.has_value());
    EXPECT_FALSE(smartlists::is_smart(*copy));
    EXPECT_EQ(*stored(kSmart), smart);  // The smart list itself stays as stored.
  }
}

TEST_F(ControllerSmart, FreezeRefusesWithItsSentence) {
  Setlist fixed;
  fixed.id = std::string(kFixed);
  fixed.name = "Vast";
  fixed.songs = {std::string(kBergen)};
  put(std::string(kSetPrefix) + fixed.id, fixed.to_json());
  ASSERT_TRUE(controller().api("smart/save", save_body(kSmart, "Zee", title_contains("zee"))));

  struct Case {
    const char* name;
    bj::value body;
    std::string_view sentence;
  };
  // The id is judged in steps: it must be a text, it must belong to a stored set, and that set
  // must be a smart list. Each step has its own sentence.
  const Case cases[] = {
      {"no id", bj::object(), kChoose},
      {"id a number", with({{"id", 1}}), kChoose},
      {"unknown id", with({{"id", "9b2d7e10-3c4f-4a1b-8e2d-000000000009"}}), kMissing},
      {"fixed set", with({{"id", bj::string(kFixed)}}), kAlreadyFixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused("smart/freeze", c.body, c.sentence);
  }

  // A damaged spec is reported, not frozen.
  Setlist damaged = *stored(kSmart);
  // The key stays in place, so the set still counts as a smart list, but its text is not valid
  // JSON and no rules can be read from it.
  damaged.source_fields[std::string(smartlists::kSpecKey)] = "{kapot";
  put(std::string(kSetPrefix) + damaged.id, damaged.to_json());
  expect_refused("smart/freeze", with({{"id", bj::string(kSmart)}}), kDamagedFilters);
}

TEST_F(ControllerSmart, FreezeRefusesASmartListInConflict) {
  ASSERT_TRUE(controller().api("smart/save", save_body(kSmart, "Zee", title_contains("zee"))));
  // Both versions start from the same stored set and differ just in name. A conflict is enough to
  // refuse the freeze, even though the rules in the two versions agree.
  Setlist elsewhere = *stored(kSmart);
  elsewhere.name = "Elders";
  Setlist here = *stored(kSmart);
  here.name = "Hier";
  conflict(std::string(kSetPrefix) + std::string(kSmart), here.to_json(), elsewhere.to_json());
  expect_refused("smart/freeze", with({{"id", bj::string(kSmart)}}), kMissing);
}

TEST_F(ControllerSmart, OnlyTheThreeExactVerbsAreKnown) {
  // Near misses in case, a trailing space, an extra slash and an empty verb. No set is stored
  // here, so a verb taken for freeze would answer kMissing; kUnknown shows that the verb itself
  // was turned down.
  for (const std::string_view action :
       {"smart/", "smart/Save", "smart/PREVIEW", "smart/freeze ", "smart/save/", "smart/delete"}) {
    SCOPED_TRACE(action);
    expect_refused(action, with({{"id", bj::string(kSmart)}}), kUnknown);
  }
}

}  // namespace
}  // namespace morvel_show_core
