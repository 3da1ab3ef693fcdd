/*
 * Checks how an import is read from JSON, both a whole bundle of records and a single entry of
 * title, artist and lyrics. Either may come as an object with named keys or as an array whose
 * positions stand for those keys. The tests hold the readers to an exact shape, so an unknown key
 * or a wrong array length is refused instead of being skipped over. Bodies are written as JSON
 * text, turned into a value by parsed and handed to from_json. One bundle also goes through
 * to_json and back, which shows that the written form can be read again.
 */
#include "core/src/library_import.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::library_import {
namespace {

namespace bj = boost::json;
using testing_support::parsed;

constexpr std::string_view kSong =
    R"({"id":"6f1c2a4e-0b7d-4c55-9a63-00000000000a","title":"Intro"})";

// A bundle object of one song, no other records and `heads`, with `members` added.
std::string bundle_with(std::string_view members, std::string_view heads = "{}") {
  std::string text = R"({"songs":[)" + std::string(kSong) +
                     R"(],"sets":[],"presets":[],"devices":[],"heads":)" + std::string(heads);
  // The comma is added only when something follows, because JSON allows none before the closing
  // brace; callers therefore pass `members` without a leading comma.
  if (!members.empty()) {
    text += "," + std::string(members);
  }
  return text + "}";
}

TEST(ReadBundle, AcceptsEveryAllowedShape) {
  struct Case {
    std::string_view name;
    std::string json;
    std::size_t songs, layouts;
    bool profile;
    std::size_t head_ids;  // Ids read for "song:x".
  };
  // An absent "local_profile" and a null one both read as no profile. In the array form the first
  // place holds the songs, the fifth the layouts, the sixth the profile and the last the heads.
  const Case cases[] = {
      {"only the required keys", bundle_with(""), 1, 0, false, 0},
      {"null local profile", bundle_with(R"("local_profile":null)"), 1, 0, false, 0},
      {"local profile", bundle_with(R"("local_profile":{"provenance":"bron"})"), 1, 0, true, 0},
      {"layouts", bundle_with(R"("source_layouts":[{"id":"1","source_fields":{}}])"), 1, 1, false,
       0},
      {"a head id twice counts once", bundle_with("", R"({"song:x":["h1","h1","h2"]})"), 1, 0,
       false, 2},
      {"keys in another order", R"({"heads":{},"devices":[],"presets":[],"sets":[],"songs":[]})", 0,
       0, false, 0},
      {"array of seven", "[[" + std::string(kSong) + "],[],[],[],[],null,{}]", 1, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Bundle> bundle = Bundle::from_json(parsed(c.json));
    // An ASSERT, since the lines below dereference the bundle; a failure here ends the test and
    // leaves the later cases unrun.
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    EXPECT_EQ(bundle->songs.size(), c.songs);
    EXPECT_EQ(bundle->source_layouts.size(), c.layouts);
    EXPECT_EQ(bundle->local_profile.has_value(), c.profile);
    const auto heads = bundle->heads.find("song:x");
    // A bundle without "song:x" counts as 0 ids, so cases with empty heads need no check of their
    // own.
    EXPECT_EQ(heads == bundle->heads.end() ? 0 : heads->second.size(), c.head_ids);
  }
}

TEST(ReadBundle, RefusesEveryOtherShape) {
  // The accepted array that the array cases below vary: six drops its last element, eight adds
  // one, and the null layouts case changes only the fifth.
  const std::string seven = "[[],[],[],[],[],null,{}]";
  struct Case {
    std::string_view name;
    std::string json;
  };
  // Null is allowed for the profile but not for songs, heads or layouts. The "smart_lists" body
  // has just six keys, so it is the unknown name that gets it refused, not the count. A single
  // record that does not read refuses the whole bundle.
  const Case cases[] = {
      {"an eighth key", bundle_with(R"("smart_lists":[])")},
      {"no heads", R"({"songs":[],"sets":[],"presets":[],"devices":[]})"},
      {"no songs", R"({"sets":[],"presets":[],"devices":[],"heads":{}})"},
      {"no devices", R"({"songs":[],"sets":[],"presets":[],"heads":{}})"},
      {"null heads", R"({"songs":[],"sets":[],"presets":[],"devices":[],"heads":null})"},
      {"null songs", R"({"songs":null,"sets":[],"presets":[],"devices":[],"heads":{}})"},
      {"null layouts", bundle_with(R"("source_layouts":null)")},
      {"sets as an object", R"({"songs":[],"sets":{},"presets":[],"devices":[],"heads":{}})"},
      {"heads as an array", R"({"songs":[],"sets":[],"presets":[],"devices":[],"heads":[]})"},
      {"head ids as a text", bundle_with("", R"({"song:x":"h1"})")},
      {"head id a number", bundle_with("", R"({"song:x":[1]})")},
      {"one song that does not read",
       R"({"songs":[{"id":"x","title":"A","tempo":1}],"sets":[],"presets":[],"devices":[],)"
       R"("heads":{}})"},
      {"one preset that does not read",
       R"({"songs":[],"sets":[],"presets":[{"id":"x","name":"P","tempo":1}],"devices":[],)"
       R"("heads":{}})"},
      {"a local profile with another key",
       bundle_with(R"("local_profile":{"provenance":"bron","extra":1})")},
      {"a local profile as a text", bundle_with(R"("local_profile":"bron")")},
      {"array of six", "[[],[],[],[],[],null]"},
      {"array of eight", "[[],[],[],[],[],null,{},[]]"},
      {"array with null layouts", "[[],[],[],[],null,null,{}]"},
      {"text", R"("bundle")"},
      {"number", "7"},
      {"boolean", "true"},
      {"null", "null"},
  };
  ASSERT_TRUE(Bundle::from_json(parsed(seven)).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Bundle::from_json(parsed(c.json)).has_value());
  }
}

TEST(ReadBundle, WritesWhatItReads) {
  const Result<Bundle> read = Bundle::from_json(
      parsed(bundle_with(R"("source_layouts":[{"id":"1","source_id":null,"source_fields":{}}],)"
                         R"("local_profile":{"provenance":"bron"})")));
  ASSERT_TRUE(read.has_value()) << read.error();
  // The second read starts from the written value, so to_json must produce a shape that from_json
  // accepts.
  const Result<Bundle> again = Bundle::from_json(read->to_json());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(morvel_base::json::canonical_text(again->to_json()),
            morvel_base::json::canonical_text(read->to_json()));
  // Comparing the texts alone would miss a member that to_json drops, as it would be absent from
  // both; these compare with what was first read.
  EXPECT_EQ(again->songs, read->songs);
  EXPECT_EQ(again->local_profile, read->local_profile);
}

TEST(ReadEntry, ReadsTitleWithOptionalArtistAndLyrics) {
  struct Case {
    std::string_view name, json;
    // Optional, so that an absent text and an empty one stay distinct: "" must come back as a
    // value, while null reads as absent.
    std::optional<std::string> artist, lyrics;
  };
  const Case cases[] = {
      {"title only", R"({"title":"Intro"})", std::nullopt, std::nullopt},
      {"null artist", R"({"title":"Intro","artist":null})", std::nullopt, std::nullopt},
      {"empty texts are values", R"({"lyrics":"","artist":"","title":"Intro"})", "", ""},
      {"array of three", R"(["Intro","Band",null])", "Band", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Entry> entry = Entry::from_json(parsed(c.json));
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(entry->title, "Intro");
    EXPECT_EQ(entry->artist, c.artist);
    EXPECT_EQ(entry->lyrics, c.lyrics);
  }
}

TEST(ReadEntry, RefusesEveryOtherShape) {
  // Null is refused for the title although the artist may be null. An array needs exactly three
  // elements, so a missing artist or lyrics has to be written as null there.
  const std::string_view cases[] = {
      R"({"artist":"Band"})",
      R"({"title":null})",
      R"({"title":"Intro","bpm":120})",
      R"({"title":"Intro","artist":3})",
      R"({"title":7})",
      R"(["Intro","Band"])",
      R"(["Intro",null,null,null])",
      R"("Intro")",
      "null",
  };
  for (const std::string_view json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Entry::from_json(parsed(json)).has_value());
  }
}

}  // namespace
}  // namespace morvel_show_core::library_import
