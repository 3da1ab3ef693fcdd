/*
 * Checks which stores validate_domain and validate_transfer accept, and with which sentence they
 * refuse the others. Each table row fills a new store through edit(), and both functions must then
 * give the same verdict. The item key drives the outcome: its prefix picks the kind of record, and
 * the rest must equal the id inside the value. A last test feeds in a store whose own format is
 * wrong.
 */
#include "core/src/domain.h"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "core/src/records.h"
#include "core/src/source_layout.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;

// Two well-formed UUIDs, so that a row using both fails on the mismatch between key and record and
// not on the form of an id.
constexpr std::string_view kId = "6f1c2a4e-0b7d-4c55-9a63-1234567890ab";
constexpr std::string_view kOtherId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The title is a parameter because an empty one makes the song invalid, which the row about an old
// revision relies on.
bj::value song(std::string_view id, std::string title = "Zoutelande") {
  Song record;
  record.id = std::string(id);
  record.title = std::move(title);
  return record.to_json();
}

bj::value setlist(std::string_view id) {
  Setlist record;
  record.id = std::string(id);
  record.name = "Zomer";
  return record.to_json();
}

TEST(ValidateDomain, ChecksEveryRevisionByItsKind) {
  // Holds the wall clock at 14 November 2023, 22:13:20 UTC while this object lives, so nothing
  // read from it differs between runs.
  morvel_base::clock::ScopedWallClock clock(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
  const std::string song_key = "song:" + std::string(kId);
  struct Case {
    std::string name;
    std::function<void(sync::Store&)> fill;
    std::string sentence;  // Empty: valid.
  };
  const Case cases[] = {
      {"a song and a setlist",
       [&](sync::Store& s) {
         (void)s.edit(song_key, "a", song(kId), {});
         (void)s.edit("set:" + std::string(kOtherId), "a", setlist(kOtherId), {});
       },
       ""},
      {"song under another id",
       [&](sync::Store& s) { (void)s.edit(song_key, "a", song(kOtherId), {}); },
       "Nummeridentiteit wijkt af"},
      {"setlist under another id",
       [&](sync::Store& s) { (void)s.edit("set:" + std::string(kId), "a", setlist(kOtherId), {}); },
       "Diredadigegevens ongeldig"},
      {"song value with an unknown key",
       [&](sync::Store& s) {
         // Starts from a valid song, so the added key is the one thing left to refuse.
         bj::value value = song(kId);
         value.as_object()["colour"] = "red";
         (void)s.edit(song_key, "a", value, {});
       },
       "Nummergegevens ongeldig"},
      {"an old revision that breaks a rule",
       [&](sync::Store& s) {
         // edit() returns the id of the new revision, which becomes the parent of the next edit.
         // The untitled song is thus replaced by a valid one, yet the store stays invalid:
         // superseded revisions are checked too, not just the current heads.
         const std::string old = *s.edit(song_key, "a", song(kId, ""), {});
         (void)s.edit(song_key, "a", song(kId), {old});
       },
       "Nummergegevens ongeldig"},
      {"personal view record in the library",
       [](sync::Store& s) { (void)s.edit("scope_user:x", "a", bj::value(1), {}); },
       "Onbekend bibliotheekitem"},
      {"unknown kind", [](sync::Store& s) { (void)s.edit("thing:x", "a", bj::value(1), {}); },
       "Onbekend bibliotheekitem"},
      {"unknown kind holding only deletions",
       [](sync::Store& s) { (void)s.edit("thing:x", "a", std::nullopt, {}); }, ""},
      {"key prefixes count case",
       [&](sync::Store& s) { (void)s.edit("Song:" + std::string(kId), "a", song(kId), {}); },
       "Onbekend bibliotheekitem"},
      {"source layout with a bad id",
       [](sync::Store& s) {
         // Key and record agree here, so the complaint is about the form of the id. The next row
         // has two good ids that differ and gets the identity sentence instead.
         SourceLayout layout;
         layout.id = "not-a-uuid";
         (void)s.edit("source_layout:not-a-uuid", "a", layout.to_json(), {});
       },
       "Bronlayout ongeldig"},
      {"source layout under another id",
       [](sync::Store& s) {
         SourceLayout layout;
         layout.id = std::string(kId);
         (void)s.edit("source_layout:" + std::string(kOtherId), "a", layout.to_json(), {});
       },
       "Bronlayout-identiteit wijkt af"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync::Store store = sync::Store::create("bandje");
    c.fill(store);
    const Result<void> checked = validate_domain(store);
    const Result<void> transferred = validate_transfer(store);
    if (c.sentence.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
      EXPECT_TRUE(transferred.has_value());
    } else {
      // An assertion, because error() may be asked for only after a failure. It leaves the whole
      // test, so later rows do not run once it fails.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.sentence);
      EXPECT_EQ(transferred.error(), c.sentence);
    }
  }
}

TEST(ValidateDomain, TheStoreCheckComesFirst) {
  bj::object json;
  json["format"] = "morvel-sync-2";
  json["library"] = "bandje";
  json["revisions"] = bj::object();
  // from_json reads the unknown format without complaint; refusing it is left to validation. As
  // there are no revisions, no item can be at fault, and the sentence must come from the check on
  // the store itself.
  const sync::Store store = *sync::Store::from_json(json);
  EXPECT_EQ(validate_domain(store).error(), "Onbekend of te groot synchronisatiepakket");
  EXPECT_EQ(validate_transfer(store).error(), "Onbekend of te groot synchronisatiepakket");
}

}  // namespace
}  // namespace morvel_show_core
