/*
 * Sends a small BandHelper export through the controller's preview and import actions and checks
 * the answers, the stored records and the saved file. request_body builds the request and the
 * tests bend their own copies of it with more smart lists, heads or broken rows. bundle_items
 * turns an answered bundle into store keys with their records, so that a preview, the store and a
 * second preview can be compared item by item. The tests on repeated imports have to fill the
 * library first: only then are there heads to send back, or to leave out and be refused for.
 */
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/src/bandhelper.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using testing_support::with;

// A small BandHelper export with a row in every table the import reads: devices on a named
// port and on all ports, presets with programs, controllers, raw MIDI and OSC messages, an
// OSC device, a set with a link, a named set break and a named pause, smart lists, a layout.
constexpr std::string_view kExport = R"({
  "midi_device": {
    "1": {"name": "Keys", "channel": "1", "numbering": "2", "port": "Keys"},
    "2": {"name": "FX", "channel": "10", "port": ""}
  },
  "midi_preset": {
    "10": {"name": "Intro", "midiPrograms": "1|0|2|5", "midiControllers": "2|7|100",
           "midiRaw": "B0 07 64 // volume", "midiDevice": "2", "midiPresets": "11",
           "pinned": "1", "pairedPreset": "11"},
    "11": {"name": "Outro", "oscMessages": "6|/scene/go|3(i)|0.5(f)|intro(s),7|/x",
           "pinnedPauses": "1"},
    "12": {"name": "Studio", "projects": "Studio"}
  },
  "osc_device": {"6": {"name": "Mixer"}},
  "set_list": {
    "30": {"name": "Avond", "songs": "100,/,101,-4,102,~7,100", "completedSongs": "1,0,0,0",
           "timeBetweenSongs": "20", "songDuration": "0"}
  },
  "set_list_set_name": {"4": {"name": "Tweede set", "breakDuration": "900"}},
  "set_list_pause_name": {"7": {"name": "Buffet", "duration": "600", "excludeDuration": "1"}},
  "smart_list": {
    "20": {"name": "Rustig", "filters": "6|6|100", "sortField": "6"},
    "21": {"name": "Vaak", "filters": "12|5|3"}
  },
  "layout": {"40": {"name": "Groot", "columns": "3"}}
})";

// The source_id values are the row numbers that the export's set uses in its songs. The tempos 90,
// 140 and 70 lie on both sides of the 100 in the smart lists' filter and are out of order, so that
// both filtering and sorting show in the result.
constexpr std::string_view kSongs = R"([
  {"id": "00000000-0000-4000-8000-000000000001", "title": "Een", "bpm": 90,
   "source_id": "100", "source_fields": {"midiPresets": "10,11"}},
  {"id": "00000000-0000-4000-8000-000000000002", "title": "Twee", "bpm": 140,
   "source_id": "101"},
  {"id": "00000000-0000-4000-8000-000000000003", "title": "Drie", "bpm": 70,
   "source_id": "102", "source_fields": {"midi_presets": "11"}}
])";

// Parses everything anew on each call, so a test may change its copy freely. The key Keys in the
// destinations is the port name of device 1. The default song length of 240 shows up in the
// imported set, whose own songDuration is 0.
bj::value request_body(std::string_view export_text = kExport) {
  return with({{"export", bj::parse(export_text)},
               {"songs", bj::parse(kSongs)},
               {"context", bj::parse(R"({"project": "Tour", "user": "anna",
                                         "default_break_seconds": 600,
                                         "default_song_seconds": 240,
                                         "port_destinations": {"Keys": {
                                           "id": "3b0c8a52-6a4e-4c1e-9d55-0a1b2c3d4e5f",
                                           "name": "Keys RTP", "transport": "rtp_midi"}}})")},
               {"source_device", "iPad"},
               {"device_preferences", bj::parse(R"({"midiButtonStyle": "1",
                                                     "bluetoothInput1": "6"})")}});
}

// Each record of a bundle under its item key.
std::map<std::string, bj::value> bundle_items(const bj::value& bundle) {
  // The prefixes have to be those of the store, because the keys made here are looked up there.
  // The bundle's local_profile is no stored item and is checked apart.
  const std::pair<std::string_view, std::string_view> lists[] = {
      {"songs", "song:"},
      {"sets", "set:"},
      {"devices", "device:"},
      {"presets", "preset:"},
      {"source_layouts", "source_layout:"}};
  std::map<std::string, bj::value> items;
  for (const auto& [list, prefix] : lists) {
    for (const bj::value& record : bundle.at(list).as_array()) {
      // emplace keeps the first record when two share a key, so a repeated id would show up as a
      // count that is too low.
      items.emplace(std::string(prefix) + std::string(record.at("id").as_string()), record);
    }
  }
  return items;
}

// `body` with `extra` more smart lists, rows "1000" on, each over the songs' tempo.
bj::value with_smart_lists(bj::value body, std::size_t extra) {
  bj::object& smart = body.at("export").at("smart_list").as_object();
  for (std::size_t i = 0; i < extra; ++i) {
    const std::string name = "Lijst " + std::to_string(i);
    // Rows from 1000 on stay clear of the export's own 20 and 21, which would otherwise be
    // overwritten: 297 extra lists fill 1000 to 1296.
    smart[std::to_string(1000 + i)] = with({{"name", bj::string(name)}, {"filters", "6|6|100"}});
  }
  return body;
}

class ControllerBandhelper : public testing_support::LibraryTest {
 protected:
  // The heads of every item of the bundle, as the page sends them back.
  bj::value heads_of(const bj::value& bundle) {
    // The bundle only supplies the keys; the heads are looked up when this runs, so call it after
    // the import.
    bj::object all;
    for (const auto& [key, record] : bundle_items(bundle)) {
      all[key] = heads(key);
    }
    return all;
  }
};

TEST_F(ControllerBandhelper, PreviewStoresNothingAndIsWhatTheImportStores) {
  const Result<bj::value> preview = controller().api("library/preview_bandhelper", request_body());
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(controller().data().store.revision_count(), 0u);
  EXPECT_EQ(file_text(), "");
  const bj::object& answer = preview->as_object();
  EXPECT_EQ(answer.size(), 5u);
  EXPECT_EQ(answer.at("settings_provenance"), "static_defaults_device_unverified");
  EXPECT_EQ(answer.at("layouts"), bj::parse(kExport).at("layout"));
  // Device 2 on all ports, OSC device 7, smart list 21, the settings and the local profile.
  EXPECT_EQ(answer.at("warnings").as_array().size(), 5u);
  const std::map<std::string, bj::value> items = bundle_items(answer.at("bundle"));
  // Three songs, three setlists (one set and two smart lists), two devices, two presets and one
  // layout. The export has three presets, but number 12 belongs to the project Studio while the
  // context asks for Tour.
  EXPECT_EQ(items.size(), 3u + 3u + 2u + 2u + 1u);

  const Result<bj::value> imported = controller().api("library/import_bandhelper", request_body());
  ASSERT_TRUE(imported.has_value()) << imported.error();
  const sync::Store& store = controller().data().store;
  EXPECT_EQ(store.revision_count(), items.size());
  for (const auto& [key, record] : items) {
    SCOPED_TRACE(key);
    const std::vector<const sync::Revision*> heads = store.values(key);
    ASSERT_EQ(heads.size(), 1u);
    ASSERT_TRUE(heads.front()->value.has_value());
    EXPECT_TRUE(morvel_base::json::equal(*heads.front()->value, record));
  }
  const bj::value& profile = answer.at("bundle").at("local_profile");
  EXPECT_EQ(controller().data().profile_provenance, "device_preferences_only");
  EXPECT_EQ(controller().data().device_controls.to_json(), profile.at("controls"));
  EXPECT_EQ(controller().data().device_controls.bindings.size(), 1u);

  // Reading the file back shows that the saved text passes the library's own reader, not just that
  // the data in memory is right.
  const Result<Data> saved = Data::from_text(file_text());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->store.revision_count(), items.size());
}

TEST_F(ControllerBandhelper, ImportedRecordsKeepTheExportsShape) {
  ASSERT_TRUE(controller().api("library/import_bandhelper", request_body()).has_value());
  const sync::Store& store = controller().data().store;
  // The id is derived from the kind and the row number, so the test can work it out itself, and a
  // later import of row 30 meets the same item.
  const std::optional<Setlist> set =
      current_record<Setlist>(store, "set:" + morvel_base::uuid::stable_id("set", "30"));
  ASSERT_TRUE(set.has_value());
  // The field reads 100,/,101,-4,102,~7,100: only the song numbers end up here, and song 100 keeps
  // both its places.
  EXPECT_EQ(set->songs,
            (std::vector<std::string>{
                "00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000001"}));
  // The slash stands between 100 and 101; the position noted is that of the second of the pair,
  // counted from 0 over the songs alone.
  EXPECT_EQ(set->timing.linked, std::vector<std::uint64_t>{1});
  EXPECT_EQ(set->timing.completed, std::vector<std::uint64_t>{0});
  EXPECT_EQ(set->timing.between_songs, 20);
  EXPECT_EQ(set->timing.default_song, 240);
  ASSERT_EQ(set->breaks.size(), 2u);
  // The token -4 follows two songs, hence position 2. It names row 4 of set_list_set_name, whose
  // 900 wins over the context's default of 600.
  EXPECT_EQ(set->breaks[0], (SetBreak{2,
                                      "set",
                                      "Tweede set",
                                      900,
                                      false,
                                      "4",
                                      {{"breakDuration", "900"}, {"name", "Tweede set"}}}));
  EXPECT_EQ(set->breaks[1].kind, "pause");
  // The token ~7 follows three songs. Links and breaks take up no position, or this would be 5.
  EXPECT_EQ(set->breaks[1].before_index, 3u);
  EXPECT_TRUE(set->breaks[1].exclude_duration);

  // A smart list is stored as a setlist under the same prefix; the other kind in its id keeps
  // equal row numbers of the two tables apart.
  const std::optional<Setlist> smart =
      current_record<Setlist>(store, "set:" + morvel_base::uuid::stable_id("smartlist", "20"));
  ASSERT_TRUE(smart.has_value());
  // Drie at 70 and Een at 90 pass the filter and come out by rising tempo; Twee at 140 is left
  // out.
  EXPECT_EQ(smart->songs, (std::vector<std::string>{"00000000-0000-4000-8000-000000000003",
                                                    "00000000-0000-4000-8000-000000000001"}));

  const std::vector<const sync::Revision*> intro =
      store.values("preset:" + morvel_base::uuid::stable_id("preset", "10"));
  ASSERT_EQ(intro.size(), 1u);
  const Result<midi::Preset> preset = midi::Preset::from_json(*intro.front()->value);
  ASSERT_TRUE(preset.has_value()) << preset.error();
  // One step for each of the three MIDI fields, in the order programs, controllers, raw. Preset
  // 11, named in midiPresets, adds no step here.
  ASSERT_EQ(preset->steps.size(), 3u);
  EXPECT_EQ(preset->steps[0].message.tag(), "program");
  EXPECT_EQ(preset->steps[1].message.tag(), "control");
  EXPECT_EQ(preset->steps[2].message.tag(), "raw");
  EXPECT_EQ(preset->steps[2].device, morvel_base::uuid::stable_id("device", "2"));

  const std::vector<const sync::Revision*> outro =
      store.values("preset:" + morvel_base::uuid::stable_id("preset", "11"));
  ASSERT_EQ(outro.size(), 1u);
  const Result<midi::Preset> osc = midi::Preset::from_json(*outro.front()->value);
  ASSERT_TRUE(osc.has_value()) << osc.error();
  // The field holds messages for rows 6 and 7, but osc_device has only row 6, so one remains.
  // Three arguments follow its address, of which extra holds two.
  ASSERT_EQ(osc->trigger.osc.size(), 1u);
  EXPECT_EQ(osc->trigger.osc[0].device, "osc:6");
  EXPECT_EQ(osc->trigger.osc[0].extra.size(), 2u);
  EXPECT_TRUE(osc->trigger.pinned_pauses);
}

TEST_F(ControllerBandhelper, ReimportWithTheHeadsNamesTheSameItemsAndChangesNothing) {
  const Result<bj::value> first = controller().api("library/preview_bandhelper", request_body());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(controller().api("library/import_bandhelper", request_body()).has_value());
  const std::size_t revisions = controller().data().store.revision_count();
  const std::string saved = file_text();

  bj::value again = request_body();
  // The keys come from the preview made before the import, the heads from the library after it.
  // This works only because both runs derive the same ids.
  again.as_object()["heads"] = heads_of(first->at("bundle"));
  const Result<bj::value> second = controller().api("library/preview_bandhelper", again);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(bundle_items(second->at("bundle")), bundle_items(first->at("bundle")));

  const Result<bj::value> reimported = controller().api("library/import_bandhelper", again);
  ASSERT_TRUE(reimported.has_value()) << reimported.error();
  // The heads let the import through, and records equal to the stored ones add no revision.
  EXPECT_EQ(controller().data().store.revision_count(), revisions);
  EXPECT_EQ(file_text(), saved);

  // Without the heads the same import would overwrite items the page has not read.
  const Result<bj::value> blind = controller().api("library/import_bandhelper", request_body());
  ASSERT_FALSE(blind.has_value());
  // The content equals what is stored, yet the request is refused: missing heads count even when
  // no value would change.
  EXPECT_EQ(blind.error(), "Dit item is gewijzigd. Lees de versies opnieuw.");
  EXPECT_EQ(file_text(), saved);
}

TEST_F(ControllerBandhelper, SetlistsAndSmartListsUpToTheBundleCapAreImported) {
  // The export's one set and two smart lists, and 297 more: 300 setlists.
  const Result<bj::value> answer =
      controller().api("library/import_bandhelper", with_smart_lists(request_body(), 297));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(controller().stored_sets().size(), 300u);
}

TEST_F(ControllerBandhelper, RefusalsLeaveTheLibraryUntouched) {
  // Fills the library first, so that there is a file to leave alone and so that a request without
  // heads becomes stale.
  ASSERT_TRUE(controller().api("library/import_bandhelper", request_body()).has_value());
  const std::string saved = file_text();
  const std::size_t revisions = controller().data().store.revision_count();

  bj::value unread = request_body();
  unread.as_object()["extra"] = 1;
  bj::value bad_token = request_body();
  bad_token.at("export").at("set_list").at("30").as_object()["songs"] = "100,/,/,101";
  // No rows and no songs, so there is nothing to build. The destinations go too, as no device row
  // is left that names the port Keys.
  bj::value empty = request_body("{}");
  empty.as_object()["songs"] = bj::array();
  empty.at("context").as_object().erase("port_destinations");
  bj::value dangling = request_body("{}");
  dangling.as_object()["songs"] = bj::parse(R"([{"id": "00000000-0000-4000-8000-000000000009",
    "title": "Nieuw", "presets": ["6f1c2a4e-0b7d-4c55-9a63-1234567890ab"]}])");
  dangling.at("context").as_object().erase("port_destinations");
  // One set and 301 smart lists: past the bundle's 300 setlists. The first extra list has no
  // name, which its set check would refuse: the cap is tested before any list is built.
  bj::value many_smart = with_smart_lists(request_body(), 299);
  many_smart.at("export").at("smart_list").as_object()["1000"].as_object()["name"] = "";
  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"body that is no request", unread, "BandHelper-import ongeldig"},
      {"array too short", bj::parse(R"([{}, []])"), "BandHelper-import ongeldig"},
      {"conversion refused", bad_token, "Los of dubbel koppel-token"},
      {"empty bundle", empty, "Import is leeg"},
      {"missing preset", dangling, "Import verwijst naar ontbrekende of conflicterende gegevens"},
      {"stale heads", request_body(), "Dit item is gewijzigd. Lees de versies opnieuw."},
      {"more setlists than a bundle carries", many_smart, "Import is te groot"},
  };
  // Both actions must refuse with the same sentence, so that a preview already tells of the
  // refusal, stale heads included.
  for (const Case& c : cases) {
    for (const std::string_view action :
         {"library/preview_bandhelper", "library/import_bandhelper"}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(action));
      const Result<bj::value> answer = controller().api(action, c.body);
      // A fatal failure here ends the whole test and leaves the later cases unrun; the trace names
      // the case and the action.
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.sentence);
      EXPECT_EQ(controller().data().store.revision_count(), revisions);
      EXPECT_EQ(file_text(), saved);
    }
  }
}

}  // namespace
}  // namespace morvel_show_core
