/*
 * Exercises the path from a JSON import request to converted records: Request::from_json reads the
 * request, and convert turns it into a bundle of songs, sets, devices, presets and layouts plus
 * ordered warnings, or into one refusal sentence. Small builders at the top produce a request that
 * converts by itself, and a test then alters the part it is about. Refusal texts and warnings are
 * compared word for word and in order, so a changed sentence or a moved check shows up here.
 * Expected ids come from stable_id over a kind and a source id, or from numbered song ids.
 */
#include <functional>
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
#include "core/src/smartlists.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::bandhelper {
namespace {

namespace bj = boost::json;
using morvel_base::uuid::stable_id;

// Expected whenever a request carries no confirmed MIDI settings. It follows the warnings about
// devices, presets and lists, and precedes the profile warning.
constexpr std::string_view kSettingsWarning =
    "Accountverzendinstellingen niet bevestigd; triggerinstellingen gebruiken statische "
    "standaarden";
// Expected as the last warning when the bundle has a local_profile member, whether that comes from
// confirmed settings, from a source device or from both.
constexpr std::string_view kProfileWarning =
    "Dit bronverzoek bevat een lokaal profiel; toestelacties worden niet via bibliotheeksync "
    "gedeeld";
// Serves in two places: as the text after "Preset N: " in a warning, and as the blocked_reason of
// a preset that has no earlier reason to be blocked.
constexpr std::string_view kPairedMissing =
    "Gepaard preset ontbreekt, is uitgesloten of verwijst naar zichzelf";
// Shared by all destinations built here, so two destinations with different names automatically
// contradict each other under one id.
constexpr std::string_view kDestinationId = "3b0c8a52-6a4e-4c1e-9d55-0a1b2c3d4e5f";

// The same number gives the same id, so expected song lists can be written by number: song_id(1)
// is 00000000-0000-4000-8000-000000000001.
std::string song_id(int n) { return testing_support::numbered_uuid(n); }

// The source id is what sets in the export refer to; passing an empty optional makes a song that
// no set can name.
Song song(int n, std::string title, std::optional<std::string> source_id) {
  Song made;
  made.id = song_id(n);
  made.title = std::move(title);
  made.source_id = std::move(source_id);
  return made;
}

// The name is a parameter so that a test can make a destination invalid with a blank name, or make
// two destinations with one id disagree.
midi::Destination destination(std::string name = "Keys RTP") {
  return {std::string(kDestinationId), std::move(name), "rtp_midi"};
}

// The default song has source id 100, and it has to be there for exports with a set or smart list,
// which are refused when there are no songs. The text must be valid JSON, because bj::parse throws
// on anything else and the test would end before reaching convert.
Request request(std::string_view export_text, std::vector<Song> songs = {song(1, "Een", "100")}) {
  Request made;
  made.export_ = bj::parse(export_text);
  made.songs = std::move(songs);
  made.context.project = "Tour";
  made.context.user = "anna";
  return made;
}

// Returns a reference into the converted bundle, so the Converted object must outlive it. A
// missing member makes at() throw, which fails the test rather than passing as an empty list.
const bj::array& list(const Converted& converted, std::string_view name) {
  return converted.bundle.as_object().at(name).as_array();
}

// An export with a row of every kind the conversion reads, and its warnings in order.
constexpr std::string_view kFullExport = R"({
  "midi_device": {
    "1": {"name": "Keys", "channel": "1", "numbering": "2", "port": "Keys"},
    "2": {"name": "FX", "channel": "10", "port": ""},
    "3": {"name": "Oud", "channel": "3", "active": "0"},
    "4": {"name": "Studio", "channel": "4", "port": "Studio", "projects": "Studio"}
  },
  "midi_preset": {
    "10": {"name": "Intro", "midiPrograms": "1|0|2|5", "midiPresets": "11,99,10,11",
           "pinned": "1", "pairedPreset": "11"},
    "11": {"name": "Outro", "midiControllers": "2|7|100", "oscMessages": "5|/scene|1(i),6|/go",
           "pinned_breaks": "1", "pairedPreset": "0"},
    "12": {"name": "Kapot", "midiRaw": "90 40", "pairedPreset": "12"},
    "13": {"name": "Zelf", "midiPrograms": "1|||7", "pairedPreset": "13"},
    "99": {"name": "Buiten", "projects": "Studio"}
  },
  "osc_device": {"6": {"name": "Mixer"}},
  "set_list": {"30": {"name": "Avond", "songs": "100,/,101,-,102", "completedSongs": "1,0"}},
  "smart_list": {
    "20": {"name": "Band", "filters": "2|1|band"},
    "21": {"name": "Vaak", "filters": "12|5|3"}
  },
  "layout": {"40": {"name": "Groot", "columns": "3"}}
})";

// Pairs the export above with songs and context chosen so that its rows resolve: songs 1 to 3
// carry the source ids 100 to 102 that set 30 names, and song 4 has no source id at all.
Request full_request() {
  Request made = request(kFullExport, {song(1, "Een", "100"), song(2, "Twee", "101"),
                                       song(3, "Drie", "102"), song(4, "Zonder bron", {})});
  // Gives smart list 20, which filters on "band", exactly one match: no other song has that word
  // in its title or artist.
  made.songs[0].artist = "De band";
  // Both spellings of the field are filled with different presets to show which one counts. The
  // result is expected to be 13 then 11, so midi_presets wins and the 10 from midiPresets does not
  // appear.
  made.songs[1].source_fields = {{"midiPresets", "10,99"}, {"midi_presets", "13,11"}};
  // Device 1 has the port "Keys", so this link is used. Without a matching device in scope the
  // whole conversion would be refused.
  made.context.port_destinations = {{"Keys", destination()}};
  // A source device without preferences or confirmed settings is already enough to get a local
  // profile in the bundle, and with it the profile warning.
  made.source_device = "iPad";
  return made;
}

// A request may be written as an object with named members or as an array whose positions stand
// for the same members; the context and a port destination have both forms too. Here the object
// form holds its destination as an array of id, name and transport.
TEST(BandhelperRequest, ReadsTheObjectAndArrayForms) {
  const bj::value object = bj::parse(R"({
    "export": {"layout": null},
    "songs": [{"id": "00000000-0000-4000-8000-000000000001", "title": "Een"}],
    "context": {"project": "Tour", "user": "anna", "default_song_seconds": 240,
                "include_inactive": true, "existing_set_ids": {"30": "x"},
                "port_destinations": {"Keys": ["3b0c8a52-6a4e-4c1e-9d55-0a1b2c3d4e5f",
                                               "Keys RTP", "rtp_midi"]}},
    "heads": {"song:a": ["r1", "r2"]},
    "confirmed_midi_settings": null,
    "source_device": null,
    "device_preferences": {"midiButtonStyle": "1"}
  })");
  const Result<Request> read = Request::from_json(object);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->songs.size(), 1u);
  EXPECT_EQ(read->context.project, "Tour");
  EXPECT_EQ(read->context.default_song_seconds, 240);
  EXPECT_TRUE(read->context.include_inactive);
  EXPECT_EQ(read->context.existing_set_ids.at("30"), "x");
  EXPECT_EQ(read->context.port_destinations.at("Keys"), destination());
  EXPECT_EQ(read->heads.at("song:a"), (std::vector<std::string>{"r1", "r2"}));
  // A null for the settings or the source device reads as absent. That leniency does not extend to
  // heads, songs or the context project, whose nulls are refused in the next test.
  EXPECT_FALSE(read->confirmed_midi_settings.has_value());
  EXPECT_FALSE(read->source_device.has_value());
  EXPECT_EQ(read->device_preferences.at("midiButtonStyle"), "1");

  // Three elements, being export, songs and context, are the minimum. The context array stops
  // after its third position, so 600 lands in default_break_seconds and the later durations keep
  // their defaults, such as 0 for the pause.
  const Result<Request> shortest =
      Request::from_json(bj::parse(R"([{}, [], ["Tour", "anna", 600]])"));
  ASSERT_TRUE(shortest.has_value()) << shortest.error();
  EXPECT_EQ(shortest->context.default_break_seconds, 600);
  EXPECT_EQ(shortest->context.default_pause_seconds, 0);
  EXPECT_TRUE(shortest->heads.empty());

  // Seven elements are the maximum: after export, songs and context come heads, confirmed
  // settings, source device and device preferences.
  const Result<Request> longest = Request::from_json(
      bj::parse(R"([{}, [], {}, {}, {"wrap": true}, "iPad", {"midiInput1": "6"}])"));
  ASSERT_TRUE(longest.has_value()) << longest.error();
  ASSERT_TRUE(longest->confirmed_midi_settings.has_value());
  EXPECT_TRUE(longest->confirmed_midi_settings->wrap);
  EXPECT_EQ(longest->source_device, "iPad");
}

// Covers refusals made while reading, before convert is involved. Just the refusal is checked, not
// its text, so the wording of these errors can change freely.
TEST(BandhelperRequest, RefusesMalformedRequests) {
  // The json text must itself be well-formed, since bj::parse throws on a syntax error and the
  // case would then not test from_json.
  struct Case {
    std::string_view name, json;
  };
  // Several cases sit just past a border: arrays of two and eight elements around the accepted
  // three to seven, a duration of 65536, which is one more than 16 bits hold, and -1. The duration
  // 240.0 is refused although its value is whole, because it parses as a double. The context array
  // has eleven elements where ten positions exist.
  const Case cases[] = {
      {"unknown member", R"({"export": {}, "songs": [], "context": {}, "extra": 1})"},
      {"no export", R"({"songs": [], "context": {}})"},
      {"no songs", R"({"export": {}, "context": {}})"},
      {"no context", R"({"export": {}, "songs": []})"},
      {"songs null", R"({"export": {}, "songs": null, "context": {}})"},
      {"a song that does not read", R"({"export": {}, "songs": [{"title": "x"}], "context": {}})"},
      {"heads not an object", R"({"export": {}, "songs": [], "context": {}, "heads": []})"},
      {"heads null", R"({"export": {}, "songs": [], "context": {}, "heads": null})"},
      {"a head that is no text",
       R"({"export": {}, "songs": [], "context": {}, "heads": {"song:a": [1]}})"},
      {"settings of the wrong shape",
       R"({"export": {}, "songs": [], "context": {}, "confirmed_midi_settings": {"x": 1}})"},
      {"source device a number",
       R"({"export": {}, "songs": [], "context": {}, "source_device": 5})"},
      {"preferences with a number",
       R"({"export": {}, "songs": [], "context": {}, "device_preferences": {"a": 1}})"},
      {"array of two", R"([{}, []])"},
      {"array of eight", R"([{}, [], {}, {}, null, null, {}, 1])"},
      {"not a record", R"("export")"},
      {"context unknown member", R"({"export": {}, "songs": [], "context": {"projekt": "a"}})"},
      {"context project null", R"({"export": {}, "songs": [], "context": {"project": null}})"},
      {"context float duration",
       R"({"export": {}, "songs": [], "context": {"default_song_seconds": 240.0}})"},
      {"context duration too wide",
       R"({"export": {}, "songs": [], "context": {"default_song_seconds": 65536}})"},
      {"context negative duration",
       R"({"export": {}, "songs": [], "context": {"between_songs_seconds": -1}})"},
      {"context flag as text",
       R"({"export": {}, "songs": [], "context": {"include_inactive": "true"}})"},
      {"context set id a number",
       R"({"export": {}, "songs": [], "context": {"existing_set_ids": {"1": 5}}})"},
      {"context destination with an extra member",
       R"({"export": {}, "songs": [], "context": {"port_destinations": {"Keys":
          {"id": "a", "name": "b", "transport": "rtp_midi", "port": 1}}}})"},
      {"context array too long", R"([{}, [], ["", "", 0, 0, 0, 0, 0, false, {}, {}, 1]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Request::from_json(bj::parse(c.json)).has_value());
  }
}

// Pins both the sentence of a refusal and, where one input breaks two rules, which check comes
// first. Inserting or moving a check in convert can therefore change the expected sentence of a
// case that seems unrelated.
TEST(BandhelperConvert, RefusesWithTheFirstFailingCheck) {
  // One character more than the permitted length of a port name, presumably counted per character;
  // here all are plain ASCII. It is a local, so the lambda that uses it captures by reference.
  const std::string long_port(161, 'p');
  struct Case {
    std::string_view name;
    // Applied to a fresh, convertible request. A std::function is used because one lambda captures
    // a local and so cannot be a plain function pointer.
    std::function<void(Request&)> change;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"export array", [](Request& r) { r.export_ = bj::array(); }, "Export ongeldig of te groot"},
      {"export text", [](Request& r) { r.export_ = "{}"; }, "Export ongeldig of te groot"},
      {"export null", [](Request& r) { r.export_ = nullptr; }, "Export ongeldig of te groot"},
      {"129 port destinations, with a bad key among them",
       [](Request& r) {
         // The keys run from "0" to "128", and "0" is refused as a port name in a case below.
         // Getting the sentence about the number of links shows that the count is checked before
         // the keys.
         for (int i = 0; i < 129; ++i) {
           r.context.port_destinations.emplace(std::to_string(i), destination("x"));
         }
       },
       "Te veel bronpoortkoppelingen"},
      {"broadcast port",
       [](Request& r) {
         r.context.port_destinations = {{"All Ports", destination()}};
       },
       "Koppel een benoemde bronpoort, geen broadcast"},
      {"port 0",
       [](Request& r) {
         r.context.port_destinations = {{"0", destination()}};
       },
       "Koppel een benoemde bronpoort, geen broadcast"},
      {"empty port",
       [](Request& r) {
         r.context.port_destinations = {{"", destination()}};
       },
       "Koppel een benoemde bronpoort, geen broadcast"},
      {"port of 161 characters",
       [&](Request& r) {
         r.context.port_destinations = {{long_port, destination()}};
       },
       "Koppel een benoemde bronpoort, geen broadcast"},
      {"port with a control character",
       [](Request& r) {
         // The character 0x7f is DEL, which lies above the printable ASCII range, so a check that
         // looked just for values below 0x20 would let it through.
         r.context.port_destinations = {{"Keys\x7f", destination()}};
       },
       "Koppel een benoemde bronpoort, geen broadcast"},
      {"invalid destination",
       [](Request& r) {
         r.context.port_destinations = {{"Keys", destination(" ")}};
       },
       "Ongeldige eigen MIDI-bestemming"},
      {"one destination id, two names",
       [](Request& r) {
         // Both destinations have the same id but different names. Two ports may share a
         // destination when all its fields agree, as OneDestinationForTwoPortsWhenTheyAgree shows.
         r.context.port_destinations = {{"A", destination("Een")}, {"B", destination("Twee")}};
       },
       "Bestemmings-ID heeft tegenstrijdige gegevens"},
      {"existing set id no UUID",
       [](Request& r) {
         r.context.existing_set_ids = {{"30", "set-30"}};
       },
       "Ongeldige bestaande diredadi-identiteit"},
      {"301 existing set ids",
       [](Request& r) {
         // All 301 ids are well-formed UUIDs, so the number alone causes the refusal. It gives the
         // same sentence as a malformed id, and 300 entries are accepted in
         // AcceptsTheContextAtItsLimits.
         for (int i = 0; i < 301; ++i) {
           r.context.existing_set_ids.emplace(std::to_string(i), song_id(i));
         }
       },
       "Ongeldige bestaande diredadi-identiteit"},
      {"blank project", [](Request& r) { r.context.project = " \t\u00a0"; },
       "Kies expliciet project en brongebruikersnaam voor import"},
      {"empty user", [](Request& r) { r.context.user = ""; },
       "Kies expliciet project en brongebruikersnaam voor import"},
      {"break default too long", [](Request& r) { r.context.default_break_seconds = 10'801; },
       "Ongeldige standaardduur"},
      {"between linked too long", [](Request& r) { r.context.between_linked_seconds = 10'801; },
       "Ongeldige standaardduur"},
      {"device table malformed",
       [](Request& r) { r.export_ = bj::parse(R"({"midi_device": []})"); },
       "Ongeldige exporttabel midi_device: stringvelden verwacht"},
      {"numbering 3",
       [](Request& r) {
         // Accepted values are "1", "2" and empty, as the device test shows. The channel is valid
         // here so that the numbering is the sole reason for refusal.
         r.export_ = bj::parse(R"({"midi_device": {"1": {"name": "K", "channel": "1",
                                                         "numbering": "3"}}})");
       },
       "Onbekende MIDI-nummering"},
      {"channel 0",
       [](Request& r) {
         r.export_ = bj::parse(R"({"midi_device": {"1": {"name": "K", "channel": "0"}}})");
       },
       "Het MIDI-bronkanaal moet tussen 1 en 16 liggen."},
      {"channel 17",
       [](Request& r) {
         r.export_ = bj::parse(R"({"midi_device": {"1": {"name": "K", "channel": "ch 17"}}})");
       },
       "Het MIDI-bronkanaal moet tussen 1 en 16 liggen."},
      {"channel empty",
       [](Request& r) { r.export_ = bj::parse(R"({"midi_device": {"1": {"name": "K"}}})"); },
       "Het MIDI-bronkanaal moet tussen 1 en 16 liggen."},
      {"device without a name",
       [](Request& r) { r.export_ = bj::parse(R"({"midi_device": {"1": {"channel": "1"}}})"); },
       "MIDI-apparaat ongeldig"},
      {"port destination without a device",
       [](Request& r) {
         // The base export is empty, so there is no device whose port could be "Keys". A link that
         // matches nothing refuses the conversion instead of being ignored.
         r.context.port_destinations = {{"Keys", destination()}};
       },
       "Bronpoortkoppeling past niet bij een geïmporteerd apparaat"},
      {"port destination of an out-of-scope device",
       [](Request& r) {
         // Device 1 does have the port "Keys", but it belongs to project Studio while the request
         // is for Tour. It drops out, and device 2, which stays, has another port, so the link is
         // left without a device.
         r.export_ = bj::parse(R"({"midi_device": {
           "1": {"name": "K", "channel": "1", "port": "Keys", "projects": "Studio"},
           "2": {"name": "L", "channel": "1", "port": "Other"}}})");
         r.context.port_destinations = {{"Keys", destination()}};
       },
       "Bronpoortkoppeling past niet bij een geïmporteerd apparaat"},
      {"preset table malformed",
       [](Request& r) { r.export_ = bj::parse(R"({"midi_preset": {"1": {"name": 1}}})"); },
       "Ongeldige exporttabel midi_preset: stringvelden verwacht"},
      {"osc table malformed", [](Request& r) { r.export_ = bj::parse(R"({"osc_device": []})"); },
       "Ongeldige exporttabel osc_device: stringvelden verwacht"},
      {"preset without a name",
       [](Request& r) { r.export_ = bj::parse(R"({"midi_preset": {"1": {"pinned": "1"}}})"); },
       "Ongeldig MIDI-preset"},
      {"two songs with one source id",
       [](Request& r) {
         // Sets find songs by source id, so two songs with id 100 would make such a reference
         // ambiguous.
         r.songs = {song(1, "Een", "100"), song(2, "Twee", "100")};
       },
       "Dubbel bronnummer-id"},
      {"invalid song", [](Request& r) { r.songs = {song(1, "", "100")}; },
       "Nummergegevens ongeldig"},
      {"set naming an unknown song",
       [](Request& r) {
         // The one song in the request has source id 100, so 7 maps to nothing. An unknown song
         // refuses the import, whereas an unknown preset reference is merely dropped.
         r.export_ = bj::parse(R"({"set_list": {"1": {"name": "A", "songs": "7"}}})");
       },
       "Diredadi verwijst naar een nummer zonder bevestigde bron-ID-mapping"},
      {"smart list table malformed",
       [](Request& r) { r.export_ = bj::parse(R"({"smart_list": "x"})"); },
       "Ongeldige exporttabel smart_list: stringvelden verwacht"},
      {"smart list without a name",
       [](Request& r) { r.export_ = bj::parse(R"({"smart_list": {"1": {"filters": ""}}})"); },
       "Diredadigegevens ongeldig"},
      {"a set but no songs",
       [](Request& r) {
         // The set names no songs, which keeps the check for unknown songs from answering first.
         r.export_ = bj::parse(R"({"set_list": {"1": {"name": "A", "songs": ""}}})");
         r.songs.clear();
       },
       "Lege songexport: voeg de apart verzamelde nummergegevens toe"},
      {"a smart list but no songs",
       [](Request& r) {
         r.export_ = bj::parse(R"({"smart_list": {"1": {"name": "A"}}})");
         r.songs.clear();
       },
       "Lege songexport: voeg de apart verzamelde nummergegevens toe"},
      {"invalid confirmed settings",
       [](Request& r) {
         // The two flags are refused in combination, which makes this a settings object that reads
         // and builds normally but does not validate.
         trigger::Settings settings;
         settings.all_presets = true;
         settings.devices_only = true;
         r.confirmed_midi_settings = settings;
       },
       "Ongeldige triggerinstellingen"},
      {"layout table malformed", [](Request& r) { r.export_ = bj::parse(R"({"layout": 1})"); },
       "Ongeldige exporttabel layout: stringvelden verwacht"},
      {"unknown button style",
       [](Request& r) {
         // Style "2" is accepted in LocalProfileAndProvenance and becomes "latch"; "9" has no
         // counterpart and stops the conversion.
         r.source_device = "iPad";
         r.device_preferences = {{"midiButtonStyle", "9"}};
       },
       "Onbekende MIDI-knopstijl"},
      {"selection MIDI switched on by the import",
       [](Request& r) {
         // Settings that are otherwise acceptable are still refused when they would turn on MIDI
         // on selection: an import may not do that by itself.
         trigger::Settings settings;
         settings.selection_action = true;
         r.confirmed_midi_settings = settings;
       },
       "Bronimport activeert geen selectie-MIDI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty export with one song converts without error, as EmptyExportGivesOnlyTheSongs shows,
    // so the refusal below is due to the change.
    Request changed = request("{}");
    c.change(changed);
    const Result<Converted> converted = convert(std::move(changed));
    // Must be an ASSERT, because error() may be read only when there is no value.
    ASSERT_FALSE(converted.has_value());
    EXPECT_EQ(converted.error(), c.sentence);
  }
}

// The limit applies to the export's JSON text, not to the number of rows: a text of exactly
// kMaxExportText characters passes and one more is refused.
TEST(BandhelperConvert, ExportSizeLimitIsInclusive) {
  const std::string_view frame = R"({"x":""})";
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    Request big = request("{}");
    // The frame without content is 8 characters, so a filling of kMaxExportText - 8 + extra brings
    // the text to kMaxExportText + extra. The letter 'a' needs no escaping and counts for one
    // character.
    big.export_.as_object()["x"] = std::string(kMaxExportText - frame.size() + extra, 'a');
    // Guards the arithmetic above: if the writer's format changed, the test would stop here
    // instead of measuring a wrong size.
    ASSERT_EQ(morvel_base::json::record_text(big.export_).size(), kMaxExportText + extra);
    const Result<Converted> converted = convert(std::move(big));
    EXPECT_EQ(converted.has_value(), extra == 0);
  }
}

TEST(BandhelperConvert, EmptyExportGivesOnlyTheSongs) {
  const Result<Converted> converted = convert(request("{}"));
  ASSERT_TRUE(converted.has_value()) << converted.error();
  // Comparing the text fixes the order of the members as well as their values, and shows that
  // empty tables still give empty arrays while local_profile is left out altogether.
  EXPECT_EQ(morvel_base::json::record_text(converted->bundle),
            R"({"songs":[)" + morvel_base::json::record_text(song(1, "Een", "100").to_json()) +
                R"(],"sets":[],"devices":[],"presets":[],"source_layouts":[],"heads":{}})");
  EXPECT_TRUE(converted->layouts.is_null());
  EXPECT_EQ(converted->warnings, std::vector<std::string>{std::string(kSettingsWarning)});
  EXPECT_EQ(converted->trigger_defaults, trigger::Settings::default_());
  EXPECT_EQ(converted->settings_provenance, "static_defaults_device_unverified");

  // Having no songs is acceptable as long as there is no set or smart list, and a null layout
  // table counts as absent rather than malformed.
  const Result<Converted> nothing = convert(request(R"({"layout": null})", {}));
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_TRUE(list(*nothing, "songs").empty());
  EXPECT_TRUE(nothing->layouts.is_null());
}

// Counterpart of the refusals above, with values on the accepted side: 10,800 seconds against the
// refused 10,801, 300 set ids against 301, and channel 16 against 17.
TEST(BandhelperConvert, AcceptsTheContextAtItsLimits) {
  // There is one device for each linked port, since a link without a device would refuse the
  // request for a reason this test is not about.
  Request limits = request(R"({"midi_device": {
    "1": {"name": "A", "channel": "16", "port": "Keys"},
    "2": {"name": "B", "channel": "1", "port": "Keys2"}}})");
  limits.context.default_break_seconds = 10'800;
  limits.context.default_pause_seconds = 10'800;
  limits.context.default_song_seconds = 10'800;
  limits.context.between_songs_seconds = 10'800;
  limits.context.between_linked_seconds = 10'800;
  // Spaces around the name are accepted; a project is refused when nothing but white space is in
  // it.
  limits.context.project = " Tour ";
  limits.context.port_destinations = {{"Keys", destination()}, {"Keys2", destination()}};
  for (int i = 0; i < 300; ++i) {
    limits.context.existing_set_ids.emplace(std::to_string(i), song_id(i));
  }
  const Result<Converted> converted = convert(std::move(limits));
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(list(*converted, "devices").size(), 2u);
}

// Follows one device row through the conversion while its numbering and port vary. Numbering "2"
// gives 1..128, and both "1" and empty give 0..127. A named port without a link and an empty port
// each convert, but with their own warning.
TEST(BandhelperConvert, DevicesTakeNumberingPortAndDestination) {
  struct Case {
    std::string_view name, numbering, port, numbering_made, warning;
    bool destination;
  };
  const Case cases[] = {
      {"numbering 2", "2", "Keys", "1..128", "", true},
      {"numbering 1", "1", "Keys", "0..127", "", true},
      {"no numbering", "", "Keys", "0..127", "", true},
      {"named port without destination", "", "Gitaar", "0..127",
       "Bronapparaat 7: benoemde bronpoort nog niet aan een eigen bestemming gekoppeld; "
       "bereikbaarheid niet bevestigd",
       false},
      {"all ports", "", "", "0..127",
       "Bronapparaat 7: All Ports gebruikt alleen MIDI-routes met expliciete "
       "broadcast-toestemming",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request made = request("{}");
    bj::object row;
    row["name"] = "Keys";
    row["channel"] = "16";
    row["numbering"] = c.numbering;
    row["port"] = c.port;
    bj::object rows;
    rows["7"] = row;
    made.export_.as_object()["midi_device"] = rows;
    // The link is added just for the rows whose port is "Keys"; for "Gitaar" or an empty port it
    // would match no device and the conversion would be refused.
    if (c.destination) {
      made.context.port_destinations = {{"Keys", destination()}};
    }
    const Result<Converted> converted = convert(std::move(made));
    ASSERT_TRUE(converted.has_value()) << converted.error();
    const Result<midi::Device> device = midi::Device::from_json(list(*converted, "devices")[0]);
    ASSERT_TRUE(device.has_value()) << device.error();
    EXPECT_EQ(device->id, stable_id("device", "7"));
    EXPECT_EQ(device->channel, 16);
    EXPECT_EQ(device->numbering, c.numbering_made);
    EXPECT_EQ(device->port, c.port);
    EXPECT_EQ(device->destination.has_value(), c.destination);
    // The export says nothing that decides this flag, so it stays unset instead of becoming true
    // or false.
    EXPECT_FALSE(device->enabled.has_value());
    EXPECT_EQ(device->source_id, "7");
    EXPECT_EQ(device->source_fields.at("name"), "Keys");
    std::vector<std::string> warnings;
    if (!c.warning.empty()) {
      warnings.emplace_back(c.warning);
    }
    // No settings are confirmed in these requests, so this warning comes after the device's own,
    // or stands alone when the device gives none.
    warnings.emplace_back(kSettingsWarning);
    EXPECT_EQ(converted->warnings, warnings);
  }
}

TEST(BandhelperConvert, OneDestinationForTwoPortsWhenTheyAgree) {
  Request made = request(R"({"midi_device": {
    "1": {"name": "A", "channel": "1", "port": "Links"},
    "2": {"name": "B", "channel": "2", "port": "Rechts"}}})");
  made.context.port_destinations = {{"Links", destination()}, {"Rechts", destination()}};
  const Result<Converted> converted = convert(std::move(made));
  ASSERT_TRUE(converted.has_value()) << converted.error();
  // Each port has its own device, and both devices carry a full copy of the destination rather
  // than a reference to one shared record.
  for (const bj::value& device : list(*converted, "devices")) {
    EXPECT_EQ(device.at("destination"), destination().to_json());
  }
}

// Rows with active "0" are left out by default. With include_inactive they are converted and
// presets keep active as false, so including them does not switch them on.
TEST(BandhelperConvert, InactiveRowsOnlyWhenAsked) {
  constexpr std::string_view kExport = R"({
    "midi_device": {"1": {"name": "A", "channel": "1", "active": "0"}},
    "midi_preset": {"2": {"name": "P", "active": "0"}, "3": {"name": "Q", "midiPresets": "2"}},
    "set_list": {"4": {"name": "S", "songs": "100", "active": "0"}},
    "smart_list": {"5": {"name": "L", "active": "0"}}
  })";
  const Result<Converted> skipped = convert(request(kExport));
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_TRUE(list(*skipped, "devices").empty());
  ASSERT_EQ(list(*skipped, "presets").size(), 1u);
  // Preset 3 attaches preset 2, which was skipped as inactive. The reference goes with it, so no
  // attached id points to a preset outside the bundle.
  EXPECT_TRUE(list(*skipped, "presets")[0].at("trigger").at("attached").as_array().empty());
  EXPECT_TRUE(list(*skipped, "sets").empty());

  Request inactive = request(kExport);
  inactive.context.include_inactive = true;
  const Result<Converted> included = convert(std::move(inactive));
  ASSERT_TRUE(included.has_value()) << included.error();
  EXPECT_EQ(list(*included, "devices").size(), 1u);
  const bj::array& presets = list(*included, "presets");
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0].at("trigger").at("active"), false);
  EXPECT_EQ(presets[1].at("trigger").at("active"), true);
  EXPECT_EQ(presets[1].at("trigger").at("attached"),
            bj::array{bj::value(stable_id("preset", "2"))});
  // Set 4 and smart list 5 share this list, which is why two entries are expected while the
  // set_list table has one row.
  EXPECT_EQ(list(*included, "sets").size(), 2u);
}

// Every table of one export, with the records and warnings it gives, in their order.
TEST(BandhelperConvert, FullExportGivesRecordsAndWarningsInStepOrder) {
  const Result<Converted> converted = convert(full_request());
  ASSERT_TRUE(converted.has_value()) << converted.error();
  // The order is devices, presets, sets, smart lists, settings and then profile. Within preset 12
  // the blocking reason comes before the pairing warning. Device 3 is inactive and device 4
  // belongs to another project, so neither gives a warning.
  EXPECT_EQ(converted->warnings,
            (std::vector<std::string>{
                "Bronapparaat 2: All Ports gebruikt alleen MIDI-routes met expliciete "
                "broadcast-toestemming",
                "Preset 11: OSC-bestemming 5 staat niet in de export: OSC-deel overgeslagen, "
                "bron bewaard",
                "Preset 12 geblokkeerd: Ongeldige of onvolledige raw MIDI-data",
                "Preset 12: " + std::string(kPairedMissing),
                "Preset 13: " + std::string(kPairedMissing),
                "Onbekende voltooiingscodering behouden in diredadi-bronvelden",
                "Slimme lijst 21: Frequency Performed uit BandHelper is nog niet bevestigd; kies "
                "bewust onze agendadefinitie",
                std::string(kSettingsWarning),
                std::string(kProfileWarning),
            }));

  std::vector<midi::Preset> presets;
  for (const bj::value& json : list(*converted, "presets")) {
    presets.push_back(*midi::Preset::from_json(json));
  }
  ASSERT_EQ(presets.size(), 4u);
  const midi::Preset& intro = presets[0];
  EXPECT_EQ(intro.id, stable_id("preset", "10"));
  // The source text "11,99,10,11" keeps its order, its duplicate 11 and the reference to preset 10
  // itself. Only 99 disappears, because that preset belongs to project Studio.
  EXPECT_EQ(intro.trigger.attached,
            (std::vector<std::string>{stable_id("preset", "11"), stable_id("preset", "10"),
                                      stable_id("preset", "11")}));
  EXPECT_TRUE(intro.trigger.pinned);
  EXPECT_EQ(intro.source_fields.at("morvel.paired_preset"), stable_id("preset", "11"));
  ASSERT_EQ(intro.steps.size(), 1u);
  EXPECT_EQ(intro.steps[0].device, stable_id("device", "1"));
  EXPECT_FALSE(intro.blocked_reason.has_value());

  const midi::Preset& outro = presets[1];
  EXPECT_TRUE(outro.trigger.pinned_breaks);
  // A pairedPreset of "0" means no pairing: it leaves no field behind and gives no warning, unlike
  // a reference to a preset that is missing.
  EXPECT_FALSE(outro.source_fields.contains("morvel.paired_preset"));
  // The preset sends to OSC devices 5 and 6, but the export has just 6. The part for 5 is skipped
  // with a warning, and the rest of the preset, including its MIDI step, stays usable.
  ASSERT_EQ(outro.trigger.osc.size(), 1u);
  EXPECT_EQ(outro.trigger.osc[0].device, "osc:6");
  EXPECT_EQ(outro.steps.size(), 1u);

  EXPECT_TRUE(presets[2].steps.empty());
  // Preset 12 is also paired with itself, yet the reason from its incomplete raw data stays: the
  // first reason is kept and the pairing problem appears in the warnings alone.
  EXPECT_EQ(presets[2].blocked_reason, "Ongeldige of onvolledige raw MIDI-data");
  // A pairing problem blocks the preset but does not discard its steps, in contrast to preset 12,
  // whose data could not be turned into steps.
  EXPECT_EQ(presets[3].steps.size(), 1u);
  EXPECT_EQ(presets[3].blocked_reason, kPairedMissing);

  const bj::array& songs = list(*converted, "songs");
  ASSERT_EQ(songs.size(), 4u);
  EXPECT_EQ(songs[0].at("presets"), bj::array());
  // Follows the order of the midi_presets text, "13,11". Preset 13 is included although it is
  // blocked.
  EXPECT_EQ(songs[1].at("presets"), (bj::array{bj::value(stable_id("preset", "13")),
                                               bj::value(stable_id("preset", "11"))}));

  std::vector<Setlist> sets;
  for (const bj::value& json : list(*converted, "sets")) {
    sets.push_back(*Setlist::from_json(json));
  }
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].id, stable_id("set", "30"));
  // The source list is "100,/,101,-,102". The "/" and "-" entries are not songs and are left out,
  // and the three numbers are mapped to song ids by source id.
  EXPECT_EQ(sets[0].songs, (std::vector<std::string>{song_id(1), song_id(2), song_id(3)}));
  EXPECT_EQ(sets[1].id, stable_id("smartlist", "20"));
  EXPECT_EQ(sets[1].songs, std::vector<std::string>{song_id(1)});
  EXPECT_TRUE(sets[1].source_fields.contains(std::string(smartlists::kSpecKey)));
  EXPECT_EQ(sets[2].id, stable_id("smartlist", "21"));
  // A list whose filter meaning is not confirmed is still imported, but empty. It has an import
  // error key where list 20 has a specification, so the two keys tell the cases apart.
  EXPECT_TRUE(sets[2].songs.empty());
  EXPECT_EQ(sets[2].source_fields.at(std::string(smartlists::kImportErrorKey)),
            smartlists::kFrequencyUnconfirmed);
  EXPECT_FALSE(sets[2].source_fields.contains(std::string(smartlists::kSpecKey)));

  const bj::array& layouts = list(*converted, "source_layouts");
  ASSERT_EQ(layouts.size(), 1u);
  EXPECT_EQ(layouts[0].at("id").as_string(), stable_id("layout", "40"));
  // The raw layout table is also passed on unchanged next to the converted source_layouts.
  EXPECT_EQ(converted->layouts, bj::parse(kFullExport).at("layout"));
  EXPECT_EQ(converted->bundle.at("local_profile").at("provenance"), "device_preferences_only");
}

// The preset has two problems at once: a file that cannot be played and a pairing with preset 6,
// which does not exist. The record keeps the first reason, while both are reported as warnings, so
// neither is lost to the user.
TEST(BandhelperConvert, BlockedPresetKeepsTheStepsSentenceAndBothWarnings) {
  const Result<Converted> converted = convert(request(R"({"midi_preset": {
    "5": {"name": "P", "midiFile": "MThd", "pairedPreset": "6"}}})"));
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(list(*converted, "presets")[0].at("blocked_reason"),
            "SMF-bestand bewaard; afspeelondersteuning ontbreekt");
  EXPECT_EQ(converted->warnings,
            (std::vector<std::string>{
                "Preset 5 geblokkeerd: SMF-bestand bewaard; afspeelondersteuning ontbreekt",
                "Preset 5: " + std::string(kPairedMissing), std::string(kSettingsWarning)}));
}

// Ids are compared as text, so "10" comes before "9" because '1' is lower than '9'. The rows are
// written in the other order to show that the order in the export has no influence.
TEST(BandhelperConvert, RowsFollowByteOrderOfTheirIds) {
  const Result<Converted> converted = convert(request(R"({"smart_list": {
    "9": {"name": "Negen", "filters": "12|5|1"},
    "10": {"name": "Tien", "filters": "12|5|1"}}})"));
  ASSERT_TRUE(converted.has_value()) << converted.error();
  const bj::array& sets = list(*converted, "sets");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].at("name"), "Tien");
  EXPECT_EQ(sets[1].at("name"), "Negen");
  // One warning per smart list, in the same order as the sets, and the settings warning as the
  // third.
  ASSERT_EQ(converted->warnings.size(), 3u);
  EXPECT_TRUE(converted->warnings[0].starts_with("Slimme lijst 10: "));
  EXPECT_TRUE(converted->warnings[1].starts_with("Slimme lijst 9: "));
}

// Runs through the four combinations of confirmed settings and source device. Confirmed settings
// decide the provenance on their own, even without a device; a device alone yields a profile but
// leaves the trigger defaults marked as unverified.
TEST(BandhelperConvert, LocalProfileAndProvenance) {
  trigger::Settings confirmed;
  confirmed.wrap = true;
  struct Case {
    std::string_view name;
    bool settings, device;
    std::string_view profile, provenance;
  };
  const Case cases[] = {
      {"settings only", true, false, "r3_ui_confirmed_account_and_device",
       "r3_ui_confirmed_account"},
      {"device only", false, true, "device_preferences_only", "static_defaults_device_unverified"},
      {"both", true, true, "r3_ui_confirmed_account_and_device", "r3_ui_confirmed_account"},
      {"neither", false, false, "", "static_defaults_device_unverified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request made = request("{}");
    if (c.settings) {
      made.confirmed_midi_settings = confirmed;
    }
    if (c.device) {
      made.source_device = "iPad";
      // The two preferences are told apart in the result: the style "2" becomes "latch", and the
      // input entry becomes the single binding.
      made.device_preferences = {{"midiButtonStyle", "2"}, {"bluetoothInput1", "6"}};
    }
    const Result<Converted> converted = convert(std::move(made));
    ASSERT_TRUE(converted.has_value()) << converted.error();
    EXPECT_EQ(converted->settings_provenance, c.provenance);
    EXPECT_EQ(converted->trigger_defaults, c.settings ? confirmed : trigger::Settings::default_());
    // if_contains gives a null pointer when the member is absent, which distinguishes a bundle
    // without a profile from one holding a JSON null.
    const bj::value* found = converted->bundle.as_object().if_contains("local_profile");
    std::vector<std::string> warnings;
    if (!c.settings) {
      warnings.emplace_back(kSettingsWarning);
    }
    // With neither settings nor device there is no profile to read, so the case ends here, before
    // the pointer is dereferenced.
    if (c.profile.empty()) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(converted->warnings, warnings);
      continue;
    }
    warnings.emplace_back(kProfileWarning);
    EXPECT_EQ(converted->warnings, warnings);
    ASSERT_NE(found, nullptr);
    const Result<device_controls::LocalProfile> profile =
        device_controls::LocalProfile::from_json(*found);
    ASSERT_TRUE(profile.has_value()) << profile.error();
    EXPECT_EQ(profile->provenance, c.profile);
    EXPECT_EQ(profile->settings.has_value(), c.settings);
    // The controls exist exactly when a device was given. This has to stop the test on a mismatch,
    // since the lines below read through the optional.
    ASSERT_EQ(profile->controls.has_value(), c.device);
    if (c.device) {
      EXPECT_EQ(profile->controls->source_device, "iPad");
      EXPECT_EQ(profile->controls->button_style, "latch");
      EXPECT_EQ(profile->controls->bindings.size(), 1u);
    }
  }
}

// Converting the same request twice must give identical text, so ids and ordering may not depend
// on chance, time or the iteration order of an unordered container.
TEST(BandhelperConvert, SameRequestGivesTheSameBundle) {
  Request first = full_request();
  first.heads = {{"song:" + song_id(1), {"r1"}}};
  // The copy has to be made before the first conversion, because convert receives the request by
  // move and first may not be relied on afterwards.
  Request second = first;
  const Result<Converted> a = convert(std::move(first));
  const Result<Converted> b = convert(std::move(second));
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(morvel_base::json::record_text(a->to_json()),
            morvel_base::json::record_text(b->to_json()));
  // The heads of the request reach the bundle unchanged under the same key.
  EXPECT_EQ(a->bundle.at("heads"), bj::parse(R"({"song:00000000-0000-4000-8000-000000000001":
                                                  ["r1"]})"));
}

}  // namespace
}  // namespace morvel_show_core::bandhelper
