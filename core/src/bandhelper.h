// The import of BandHelper's JSON export into one library import bundle: the readers every
// step uses on the export's shape (tables of rows of text cells), the MIDI and OSC steps of
// a preset, the setlists with their breaks and links, and the conversion of a whole request.
// Pure values and functions: no state, file or thread; the conversion runs on the caller's
// thread under the controller's lock.
//
//   const bandhelper::Request request = TRY(bandhelper::Request::from_json(body));
//   const bandhelper::Converted converted = TRY(bandhelper::convert(std::move(request)));
//   controller.api("library/import_bundle", converted.bundle);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/device_controls.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/source_layout.h"
#include "core/src/trigger_settings.h"

namespace morvel_show_core::bandhelper {

using morvel_base::Result;

// The largest export, as compact JSON text: 6 MiB.
inline constexpr std::size_t kMaxExportText = 6 * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// The export's shape

// One row: column name to cell text, in byte order of the names.
using Row = std::map<std::string, std::string, std::less<>>;
// One table: row id to row, in byte order of the ids, so every walk runs in that order.
using Table = std::map<std::string, Row, std::less<>>;

// ---------------------------------------------------------------------------------------------
// Request and result

// The choices the user made for one import.
struct Context {
  std::string project;  // The BandHelper project whose rows are imported; compared untrimmed.
  std::string user;     // The BandHelper user whose rows are imported; compared untrimmed.
  std::uint16_t default_break_seconds = 0;
  std::uint16_t default_pause_seconds = 0;
  std::uint16_t default_song_seconds = 0;
  std::uint16_t between_songs_seconds = 0;
  std::uint16_t between_linked_seconds = 0;
  bool include_inactive = false;  // Rows marked inactive are imported too.
  // BandHelper set row id to the id of an existing library setlist.
  std::map<std::string, std::string, std::less<>> existing_set_ids;
  // BandHelper MIDI port name to an own MIDI destination.
  std::map<std::string, midi::Destination, std::less<>> port_destinations;

  // An object (every member optional; unknown, repeated or mistyped members refused) or an
  // array of at most its ten members in declaration order. Does not validate.
  static Result<Context> from_json(const boost::json::value& json);
};

// The body of "library/preview_bandhelper" and "library/import_bandhelper".
struct Request {
  boost::json::value export_;  // Member "export": the conversion requires an object of tables.
  std::vector<Song> songs;     // The library song records gathered from BandHelper's song data.
  Context context;
  std::map<std::string, std::vector<std::string>, std::less<>> heads;  // Item key to heads.
  std::optional<trigger::Settings> confirmed_midi_settings;
  std::optional<std::string> source_device;
  std::map<std::string, std::string, std::less<>> device_preferences;

  // An object ("export", "songs" and "context" required, the rest optional; unknown,
  // repeated or mistyped members refused; null allowed for the two optional records) or an
  // array of at least the first three members in declaration order. Does not validate; the
  // failure is the reader's neutral text (the actions answer "BandHelper-import ongeldig").
  static Result<Request> from_json(const boost::json::value& json);
};

// The result of one conversion.
struct Converted {
  boost::json::value bundle;          // The body "library/import_bundle" takes.
  std::vector<std::string> warnings;  // In the order in which they arose.
  boost::json::value layouts;         // The export's member "layout" unchanged, or null.
  trigger::Settings trigger_defaults;
  std::string settings_provenance;

  // {"bundle", "warnings", "layouts", "trigger_defaults", "settings_provenance"}.
  boost::json::value to_json() const;
};

// ---------------------------------------------------------------------------------------------
// Readers of the export

// The member `name` of `export_` as a table: empty when the export is no object, has no such
// member or it is null; "Ongeldige exporttabel <name>: stringvelden verwacht" when it is not
// an object of objects of strings.
Result<Table> table(const boost::json::value& export_, std::string_view name);

// The cell under the snake_case form of `key` ("midiPrograms" → "midi_programs"), else under
// `key` as written, else the empty text. Nothing is trimmed.
std::string_view get(const Row& row, std::string_view key);

// Whether the row's "projects" and "users" cells (comma-separated, untrimmed, empty pieces
// kept; an empty cell means everyone) name the context's project and user exactly.
bool scoped(const Row& row, const Context& context);
// False when the "active" cell is exactly "0"; otherwise scoped().
bool visible(const Row& row, const Context& context);

// ---------------------------------------------------------------------------------------------
// Source layouts

// Every row of the export's "layout" table as a source layout, in row id order, unfiltered.
std::vector<SourceLayout> layouts(const Table& layout_table);

// ---------------------------------------------------------------------------------------------
// MIDI and OSC steps of a preset row

struct Steps {
  std::vector<midi::Step> steps;  // Programs, then controllers, then the raw step.
  std::vector<trigger::Osc> osc;
  std::vector<std::string> warnings;
};

// The steps of one "midi_preset" row, given the devices converted so far, the "osc_device"
// table and the context; or the one sentence that refuses the whole preset.
Result<Steps> steps(const Row& preset, const std::vector<midi::Device>& devices,
                    const Table& osc_devices, const Context& context);

// The bytes of a raw MIDI cell: two-digit hexadecimal tokens between white space, with "//"
// and "/* */" comments; or "Raw MIDI is te lang", "Onvolledig MIDI-commentaar", "Ongeldig raw
// MIDI-token".
Result<std::vector<std::uint8_t>> raw_bytes(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Setlists

// The setlists of the export's "set_list" rows in scope, in row id order: songs named through
// `song_ids` (BandHelper song id to library song id), breaks, pauses, links and completed
// songs. Adds the completion warning to `warnings`; any other problem refuses the whole
// conversion with its sentence.
Result<std::vector<Setlist>> setlists(
    const boost::json::value& export_, const Context& context,
    const std::map<std::string, std::string, std::less<>>& song_ids,
    std::vector<std::string>& warnings);

// ---------------------------------------------------------------------------------------------
// The whole conversion

// The request as one library import bundle, with its warnings, or the first refusal.
Result<Converted> convert(Request request);

}  // namespace morvel_show_core::bandhelper
