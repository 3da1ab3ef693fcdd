/*
 * Checks the sample catalogue, how a song finds its sample, and the route by which samples are
 * played. A song's sample comes from an explicit link in its source fields or, without one, from
 * its imported id, matched against the catalogue rows. The route is not stored by itself but
 * follows from two switches in the trigger settings. The request and state functions combine the
 * two: request refuses with a sentence when the route, the current song or the sample does not
 * fit, while state reports the same facts as JSON.
 */
#include "core/src/samples.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"

namespace morvel_show_core::samples {
namespace {

namespace bj = boost::json;
using morvel_base::Result;

// Explicit ASCII ranges keep the outcome independent of the locale, and accented letters are
// refused.
bool six_letters_or_digits(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// The catalogue is product data that the output engine downloads by file name: every row
// must keep the form that both sides rely on.
TEST(SamplesCatalogue, HoldsTenWellFormedRowsWithUniqueFiles) {
  const Result<bj::value> parsed = morvel_base::json::parse(catalogue_text(), 64 * 1024);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_TRUE(parsed->is_array());
  const bj::array& rows = parsed->as_array();
  ASSERT_EQ(rows.size(), 10u);
  std::set<std::string> files;
  std::set<std::string> songs;
  for (const bj::value& row : rows) {
    SCOPED_TRACE(bj::serialize(row));
    const bj::object& entry = row.as_object();
    // Together with the five keys read below, this shows that a row has no others.
    ASSERT_EQ(entry.size(), 5u);
    const std::string id(entry.at("recording_id").as_string());
    EXPECT_TRUE(six_letters_or_digits(id));
    EXPECT_EQ(entry.at("file").as_string(), "MVL_" + id + ".wav");
    EXPECT_FALSE(entry.at("label").as_string().empty());
    EXPECT_EQ(entry.at("folder").as_string(), "MORVEL-Samples");
    const bj::array& linked = entry.at("songs").as_array();
    ASSERT_EQ(linked.size(), 1u);
    const std::string source_id(linked[0].at("source_id").as_string());
    EXPECT_TRUE(six_letters_or_digits(source_id));
    EXPECT_FALSE(linked[0].at("title").as_string().empty());
    // The second member of insert's result is false for a value already in the set, so a duplicate
    // fails at its own row. File names and source ids must be unique because for_song picks a row
    // by either one.
    EXPECT_TRUE(files.insert(std::string(entry.at("file").as_string())).second);
    EXPECT_TRUE(songs.insert(source_id).second);
  }

  const std::vector<Sample> samples = catalogue();
  ASSERT_EQ(samples.size(), 10u);
  // The typed list keeps the order of the rows in the text.
  EXPECT_EQ(samples[0].file, std::string(rows[0].at("file").as_string()));
  EXPECT_EQ(samples[0].label, std::string(rows[0].at("label").as_string()));
  EXPECT_EQ(samples[0].folder, "MORVEL-Samples");
}

// Every song made here has the same id, which the request and state tests repeat as kCurrent.
// Without a link the sample field is left out altogether, which for_song treats differently from a
// field that cannot be used.
Song song(std::optional<std::string> source_id, std::optional<std::string> link) {
  Song s;
  s.id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  s.title = "Nachtwacht";
  s.source_id = std::move(source_id);
  if (link.has_value()) {
    s.source_fields[std::string(kSampleField)] = *link;
  }
  return s;
}

TEST(ForSong, FollowsTheExplicitLinkElseTheImportedId) {
  // The expected results depend on the order of the catalogue: the first row must be
  // MVL_K7T2QX.wav with 204817, the second MVL_M3P8ZD.wav with 204825.
  const std::vector<Sample> all = catalogue();
  const Sample& first = all[0];   // Lists source id 204817.
  const Sample& second = all[1];  // Lists source id 204825.
  struct Case {
    std::string_view name;
    Song song;
    std::optional<Sample> sample;
  };
  // Once a link is present, it alone decides. A link that is empty, unknown, malformed or in
  // another case gives no sample, even though the imported id 204817 would have found the first
  // row. The folder in the link is not needed to find the file.
  const Case cases[] = {
      {"imported id listed", song("204817", std::nullopt), first},
      {"imported id of another row", song("204825", std::nullopt), second},
      {"imported id not listed", song("999999", std::nullopt), std::nullopt},
      {"no imported id", song(std::nullopt, std::nullopt), std::nullopt},
      {"explicit file wins over the imported id",
       song("204817", R"({"file":"MVL_M3P8ZD.wav","folder":"MORVEL-Samples"})"), second},
      {"explicit file without imported id", song(std::nullopt, R"({"file":"MVL_K7T2QX.wav"})"),
       first},
      {"explicit empty file switches the sample off", song("204817", R"({"file":""})"),
       std::nullopt},
      {"explicit unknown file", song("204817", R"({"file":"MVL_ZZZZZZ.wav"})"), std::nullopt},
      {"explicit file in other case", song("204817", R"({"file":"mvl_k7t2qx.wav"})"), std::nullopt},
      {"explicit link without file", song("204817", R"({"folder":"MORVEL-Samples"})"),
       std::nullopt},
      {"explicit file not a text", song("204817", R"({"file":1})"), std::nullopt},
      {"explicit link not an object", song("204817", R"(["MVL_K7T2QX.wav"])"), std::nullopt},
      {"explicit link no JSON", song("204817", "MVL_K7T2QX.wav"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(for_song(c.song), c.sample);
  }
}

TEST(SampleJson, WritesItsKeysInAscendingOrder) {
  EXPECT_EQ(
      morvel_base::json::record_text(Sample{"MORVEL-Samples", "MVL_K7T2QX.wav", "Intro"}.to_json()),
      R"({"file":"MVL_K7T2QX.wav","folder":"MORVEL-Samples","label":"Intro"})");
}

TEST(SampleRoute, ReadsAndSetsTheTwoSwitches) {
  struct Case {
    bool external_sampler;
    bool device_audio;
    Route route;
  };
  // All four combinations of the switches. The external sampler wins, so both on still gives Midi;
  // the device switch counts only when the sampler is off, and both off means Usb.
  const Case reads[] = {
      {true, false, Route::Midi},
      {true, true, Route::Midi},
      {false, true, Route::Device},
      {false, false, Route::Usb},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(route_name(c.route));
    trigger::Settings settings = trigger::Settings::default_();
    settings.external_sampler = c.external_sampler;
    settings.sample_device_audio = c.device_audio;
    EXPECT_EQ(route(settings), c.route);
  }
  EXPECT_EQ(route(trigger::Settings::default_()), Route::Midi);

  const Case sets[] = {
      {true, false, Route::Midi},
      {false, true, Route::Device},
      {false, false, Route::Usb},
  };
  for (const Case& c : sets) {
    SCOPED_TRACE(route_name(c.route));
    trigger::Settings settings = trigger::Settings::default_();
    // Starting with both on exposes a switch that set_route leaves alone: Midi must turn the
    // device switch off, Device the sampler, and Usb both.
    settings.sample_device_audio = true;  // Both on: every choice must set both switches.
    const Result<Route> parsed = parse_route(route_name(c.route));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    set_route(settings, *parsed);
    EXPECT_EQ(settings.external_sampler, c.external_sampler);
    EXPECT_EQ(settings.sample_device_audio, c.device_audio);
    EXPECT_EQ(route(settings), c.route);
  }
}

TEST(SampleRoute, RefusesOtherTexts) {
  // The match is exact: capitals, a leading space, a trailing line feed or a longer name are each
  // enough for a refusal.
  for (const std::string_view text : {"", "USB", "Midi", " device", "x32-usb", "usb\n"}) {
    SCOPED_TRACE(text);
    const Result<Route> parsed = parse_route(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "Onbekende sample-afspeelroute");
  }
}

trigger::Settings with_route(Route route) {
  trigger::Settings settings = trigger::Settings::default_();
  set_route(settings, route);
  return settings;
}

TEST(SampleRequest, ChecksRouteThenSongThenSample) {
  const std::string kCurrent = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string kPrevious = "0c6b1f2a-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  Song linked = song("204817", std::nullopt);
  Song unlinked = song(std::nullopt, std::nullopt);
  unlinked.id = kPrevious;
  // The linked song is second, so a lookup that took the first song instead of matching the id
  // would find no sample.
  const std::vector<Song> songs = {unlinked, linked};

  struct Case {
    std::string_view name;
    Route route;
    std::optional<std::string> current;
    std::string song_id;
    std::vector<Song> songs;
    std::string_view sentence;
  };
  // Several cases break more than one rule, so the sentence shows which check comes first. With
  // Midi and no current song, the route is named; for the previous song, which also has no sample,
  // the change of song is named. A current song that is missing from the list gets the same answer
  // as one without a sample.
  const Case cases[] = {
      {"route midi comes first", Route::Midi, std::nullopt, kCurrent, songs,
       "Kies X32-USB of Dit toestel als sample-afspeelroute"},
      {"no current song", Route::Usb, std::nullopt, kCurrent, songs,
       "Nummer is veranderd; kies het sample opnieuw"},
      {"the previous song", Route::Device, kCurrent, kPrevious, songs,
       "Nummer is veranderd; kies het sample opnieuw"},
      {"current song not settled",
       Route::Usb,
       kCurrent,
       kCurrent,
       {unlinked},
       "Geen audiosample gekoppeld aan dit nummer"},
      {"current song without sample", Route::Usb, kPrevious, kPrevious, songs,
       "Geen audiosample gekoppeld aan dit nummer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Sample> sample = request(with_route(c.route), c.current, c.song_id, c.songs);
    ASSERT_FALSE(sample.has_value());
    EXPECT_EQ(sample.error(), c.sentence);
  }

  // The two routes that request accepts; both lead from the imported id 204817 to the first
  // catalogue row.
  for (const Route route : {Route::Usb, Route::Device}) {
    SCOPED_TRACE(route_name(route));
    const Result<Sample> sample = request(with_route(route), kCurrent, kCurrent, songs);
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_EQ(sample->file, "MVL_K7T2QX.wav");
    EXPECT_EQ(sample->folder, "MORVEL-Samples");
  }
}

TEST(SampleState, ReportsRouteSampleAndCurrentSong) {
  const std::string kCurrent = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::vector<Song> songs = {song("204817", std::nullopt)};
  // Canonical text sorts the keys, so these checks do not depend on the order in which state
  // writes them.
  const auto text = [](const bj::value& value) { return morvel_base::json::canonical_text(value); };

  // The list does hold a song with a sample, but without a current song both sample and song are
  // null.
  EXPECT_EQ(text(state(trigger::Settings::default_(), std::nullopt, songs)),
            R"({"external_sampler":true,"route":"midi","sample":null,"song":null})");
  EXPECT_EQ(text(state(with_route(Route::Device), kCurrent, songs)),
            R"({"external_sampler":false,"route":"device","sample":{"file":"MVL_K7T2QX.wav",)"
            R"("folder":"MORVEL-Samples","label":"Nachtwacht intro"},"song":")" +
                kCurrent + R"("})");
  // A current song in conflict is not among the settled songs.
  EXPECT_EQ(
      text(state(with_route(Route::Usb), kCurrent, {})),
      R"({"external_sampler":false,"route":"usb","sample":null,"song":")" + kCurrent + R"("})");
}

}  // namespace
}  // namespace morvel_show_core::samples
