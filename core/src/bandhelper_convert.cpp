// The BandHelper import request and its conversion into one library import bundle: devices,
// presets, songs, setlists (bandhelper_sets.cpp), smart lists, source layouts and the local
// device profile, with the warnings in the order in which their rows were met.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/bandhelper.h"
#include "core/src/cell_numbers.h"
#include "core/src/library_import.h"
#include "core/src/smartlists.h"
#include "core/src/validation.h"

namespace morvel_show_core::bandhelper {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

using RowIds = std::set<std::string, std::less<>>;

// Shared by Context::from_json and Request::from_json, so in both a member that is not in their
// kNames is refused instead of ignored.
constexpr record::Shape kMembers{record::UnknownKeys::Refuse, record::ArrayLength::UpToFields};

// Compared with ">", so 128 mappings are still accepted and the 129th refuses the import.
constexpr std::size_t kMaxPortDestinations = 128;
constexpr std::size_t kMaxPortName = 160;
constexpr std::size_t kMaxExistingSetIds = 300;

// Used twice for one lost partner in make_preset(): as the tail of the warning and, when nothing
// else blocked the preset, as its blocked_reason.
constexpr std::string_view kPairedMissing =
    "Gepaard preset ontbreekt, is uitgesloten of verwijst naar zichzelf";
// local_profile() picks between these two by whether confirmed MIDI settings came with the
// request, not by whether a device did.
constexpr std::string_view kProfileWithSettings = "r3_ui_confirmed_account_and_device";
constexpr std::string_view kProfileDeviceOnly = "device_preferences_only";
// These two label the origin of the trigger settings in the converted result; they follow the same
// test as the warning in trigger_defaults().
constexpr std::string_view kSettingsConfirmed = "r3_ui_confirmed_account";
constexpr std::string_view kSettingsDefault = "static_defaults_device_unverified";

// --- Reading the request -----------------------------------------------------------------

// An object whose members are all strings; missing gives the empty map.
Result<std::map<std::string, std::string, std::less<>>> text_map(const record::Fields& fields,
                                                                 std::size_t index) {
  std::map<std::string, std::string, std::less<>> map;
  if (fields.find(index) == nullptr) {
    return map;
  }
  const bj::object* object = TRY(fields.object(index));
  for (const bj::key_value_pair& member : *object) {
    const bj::string* text = member.value().if_string();
    if (text == nullptr) {
      // One member that is not a string refuses the whole field, and the error names the field,
      // not the member's key.
      return record::invalid_field(fields.name(index));
    }
    map.emplace(std::string(member.key()), std::string(*text));
  }
  return map;
}

Result<std::map<std::string, midi::Destination, std::less<>>> destination_map(
    const record::Fields& fields, std::size_t index) {
  std::map<std::string, midi::Destination, std::less<>> map;
  if (fields.find(index) == nullptr) {
    return map;
  }
  const bj::object* object = TRY(fields.object(index));
  for (const bj::key_value_pair& member : *object) {
    Result<midi::Destination> destination = midi::Destination::from_json(member.value());
    if (!destination.has_value()) {
      // The destination's own error is dropped here; the caller only learns which request field
      // was invalid. song_list() differs: it passes the error of Song::from_json() on unchanged.
      return record::invalid_field(fields.name(index));
    }
    map.emplace(std::string(member.key()), std::move(destination).value());
  }
  return map;
}

// Unlike every other reader of head ids (body::heads_by_item), these are kept as written,
// order and repeats included, and an absent field reads as none: the conversion only carries
// them into the bundle it builds, whose import reads them as sets.
Result<std::map<std::string, std::vector<std::string>, std::less<>>> heads_map(
    const record::Fields& fields, std::size_t index) {
  std::map<std::string, std::vector<std::string>, std::less<>> map;
  if (fields.find(index) == nullptr) {
    return map;
  }
  const bj::object* object = TRY(fields.object(index));
  for (const bj::key_value_pair& member : *object) {
    const bj::array* list = member.value().if_array();
    if (list == nullptr) {
      return record::invalid_field(fields.name(index));
    }
    std::vector<std::string> heads;
    heads.reserve(list->size());
    for (const bj::value& head : *list) {
      const bj::string* text = head.if_string();
      if (text == nullptr) {
        return record::invalid_field(fields.name(index));
      }
      heads.emplace_back(*text);
    }
    map.emplace(std::string(member.key()), std::move(heads));
  }
  return map;
}

Result<std::vector<Song>> song_list(const record::Fields& fields, std::size_t index) {
  const bj::array* array = TRY(fields.array(index));
  std::vector<Song> songs;
  songs.reserve(array->size());
  for (const bj::value& element : *array) {
    Song song = TRY(Song::from_json(element));
    songs.push_back(std::move(song));
  }
  return songs;
}

// --- Conversion helpers ------------------------------------------------------------------

// Rows of the chosen project and user; inactive ones only when the user asked for them.
bool in_scope(const Row& row, const Context& context) {
  return context.include_inactive ? scoped(row, context) : visible(row, context);
}

std::string row_sentence(std::string_view before, std::string_view row_id, std::string_view after) {
  std::string sentence(before);
  sentence += row_id;
  sentence += after;
  return sentence;
}

// The library ids of the included presets a comma-separated cell names, in its order;
// pieces are taken as written and those naming no included preset are dropped.
std::vector<std::string> preset_ids(std::string_view cell, const RowIds& included) {
  std::vector<std::string> ids;
  // The piece reader moves pos on and the loop stops once it reads npos, so the body also runs
  // once for an empty cell. That one empty piece then finds no included row and yields nothing,
  // unless a row has an empty id.
  for (std::size_t pos = 0; pos != std::string_view::npos;) {
    const std::string_view piece = morvel_base::text::next_piece(cell, ',', pos);
    if (included.contains(piece)) {
      // The id is derived from the same "preset" kind and row id as in make_preset(), so a
      // reference meets its preset without a lookup table. Repeats are kept: "7,99,7" with only
      // row 7 included gives the id of row 7 twice.
      ids.push_back(morvel_base::uuid::stable_id("preset", piece));
    }
  }
  return ids;
}

bj::array json_list(const auto& records) {
  bj::array list;
  list.reserve(records.size());
  for (const auto& item : records) {
    list.push_back(item.to_json());
  }
  return list;
}

// The partner of heads_map(): the lists as they were read.
bj::object heads_json(const std::map<std::string, std::vector<std::string>, std::less<>>& heads) {
  bj::object object;
  object.reserve(heads.size());
  for (const auto& [key, list] : heads) {
    bj::array ids;
    ids.reserve(list.size());
    for (const std::string& id : list) {
      ids.emplace_back(id);
    }
    object.emplace(key, std::move(ids));
  }
  return object;
}

// --- The steps of the conversion, in their order -----------------------------------------

Result<void> check_export(const bj::value& export_) {
  // The object test comes first, so nothing else is serialised just to be measured. The limit
  // applies to the text form of the export, not to its number of rows. convert() later calls
  // as_object() on the same value and relies on this check having passed.
  if (!export_.is_object() || morvel_base::json::record_text(export_).size() > kMaxExportText) {
    return Error("Export ongeldig of te groot");
  }
  return {};
}

// Several source ports may share one destination id, as long as they agree on its name and
// transport. Two ports that both give id X the name "Synth" on one transport pass; if the second
// calls X "Piano", the import is refused.
Result<void> check_port_destinations(const Context& context) {
  if (context.port_destinations.size() > kMaxPortDestinations) {
    return Error("Te veel bronpoortkoppelingen");
  }
  std::map<std::string_view, const midi::Destination*> seen;
  for (const auto& [port, destination] : context.port_destinations) {
    // An empty port name, the all-ports name and "0" cannot be mapped, because they do not name
    // one port: in a preset row an empty port means every port and "0" means nowhere. It follows
    // that a device with an empty port never finds a destination in devices().
    if (!valid_text(port, 1, kMaxPortName) || port == midi::kAllPorts || port == "0") {
      return Error("Koppel een benoemde bronpoort, geen broadcast");
    }
    TRY(destination.validate());
    // On a repeated id emplace() leaves the first entry in place and returns it, so each later
    // mapping is compared with the first one met. The views and pointers in `seen` point into the
    // context, which outlives this function.
    const auto [earlier, fresh] = seen.emplace(destination.id, &destination);
    if (!fresh && (earlier->second->name != destination.name ||
                   earlier->second->transport != destination.transport)) {
      return Error("Bestemmings-ID heeft tegenstrijdige gegevens");
    }
  }
  return {};
}

Result<void> check_choices(const Context& context) {
  if (context.existing_set_ids.size() > kMaxExistingSetIds) {
    return Error("Ongeldige bestaande diredadi-identiteit");
  }
  // Only the library ids are checked. The keys are set row ids that make_set() looks up, so an
  // entry for a row that is not imported simply has no effect.
  for (const auto& [row_id, set_id] : context.existing_set_ids) {
    if (!morvel_base::uuid::is_uuid(set_id)) {
      return Error("Ongeldige bestaande diredadi-identiteit");
    }
  }
  // Context::from_json() reads an absent project or user as empty text, so leaving them out is
  // refused here and not while reading. Trimming serves this test only; the values are used as
  // written when rows are matched.
  if (morvel_base::text::trim(context.project).empty() ||
      morvel_base::text::trim(context.user).empty()) {
    return Error("Kies expliciet project en brongebruikersnaam voor import");
  }
  // The fields are unsigned 16-bit, so a negative duration cannot reach this point and only the
  // upper limit is left to test. Zero passes.
  for (const std::uint16_t duration :
       {context.default_break_seconds, context.default_pause_seconds, context.default_song_seconds,
        context.between_songs_seconds, context.between_linked_seconds}) {
    if (duration > set_timing::kMaxSeconds) {
      return Error("Ongeldige standaardduur");
    }
  }
  return {};
}

// An empty cell counts as "1", the zero-based form. The result is a label stored on the device;
// the readers in bandhelper_steps.cpp take program numbers from the cells without consulting it.
Result<std::string> numbering(std::string_view cell) {
  if (cell.empty() || cell == "1") {
    return std::string("0..127");
  }
  if (cell == "2") {
    return std::string("1..128");
  }
  return Error("Onbekende MIDI-nummering");
}

// A bad cell in one device row ends the whole conversion, unlike a bad step cell in a preset,
// which only blocks that preset. A missing destination is milder still: the device is imported and
// a warning is added.
Result<std::vector<midi::Device>> devices(const bj::value& export_, const Context& context,
                                          std::vector<std::string>& warnings) {
  const Table rows = TRY(table(export_, "midi_device"));
  std::vector<midi::Device> made;
  for (const auto& [row_id, row] : rows) {
    // Rows out of scope are skipped before a cell is read, so an unknown numbering or channel in
    // another project's device refuses nothing.
    if (!in_scope(row, context)) {
      continue;
    }
    midi::Device device;
    device.numbering = TRY(numbering(get(row, "numbering")));
    const std::int64_t channel = TRY(cell_numbers::first_integer(get(row, "channel")));
    // The range is tested on the 64-bit value, before the cast to eight bits. Without it a channel
    // of 257 would wrap to 1 and address the wrong channel.
    if (channel < 1 || channel > 16) {
      return Error("Het MIDI-bronkanaal moet tussen 1 en 16 liggen.");
    }
    device.id = morvel_base::uuid::stable_id("device", row_id);
    device.name = std::string(get(row, "name"));
    device.channel = static_cast<std::uint8_t>(channel);
    device.port = std::string(get(row, "port"));
    // The port name has to match a mapping exactly; otherwise the destination stays empty and
    // leads to the warning below.
    if (const auto found = context.port_destinations.find(device.port);
        found != context.port_destinations.end()) {
      device.destination = found->second;
    }
    // The raw row id and the copied row are working data as well as a record: find_device() in
    // bandhelper_steps.cpp matches preset cells against source_id and reads "active" from
    // source_fields, so both must be filled before any preset is converted.
    device.source_id = row_id;
    device.source_fields = row;
    TRY(device.validate());
    if (!device.destination.has_value()) {
      warnings.push_back(
          device.port.empty()
              ? row_sentence("Bronapparaat ", row_id,
                             ": All Ports gebruikt alleen MIDI-routes met expliciete "
                             "broadcast-toestemming")
              : row_sentence("Bronapparaat ", row_id,
                             ": benoemde bronpoort nog niet aan een eigen bestemming "
                             "gekoppeld; bereikbaarheid niet bevestigd"));
    }
    made.push_back(std::move(device));
  }
  return made;
}

// A mapping for a port that only devices outside the import use is refused too, because `made`
// holds just the converted ones. With inactive rows left out, mapping the port of an inactive
// device therefore ends in this error.
Result<void> check_ports_used(const Context& context, const std::vector<midi::Device>& made) {
  std::set<std::string_view> ports;
  for (const midi::Device& device : made) {
    ports.insert(device.port);
  }
  for (const auto& [port, destination] : context.port_destinations) {
    if (!ports.contains(port)) {
      return Error("Bronpoortkoppeling past niet bij een geïmporteerd apparaat");
    }
  }
  return {};
}

// Problems fall into two classes. Unreadable step cells and a lost partner leave a blocked preset
// in the import, with a warning; a preset that fails validate() ends the whole conversion.
Result<midi::Preset> make_preset(const std::string& row_id, const Row& row, const RowIds& included,
                                 const std::vector<midi::Device>& made, const Table& osc_devices,
                                 const Context& context, std::vector<std::string>& warnings) {
  midi::Preset preset;
  preset.id = morvel_base::uuid::stable_id("preset", row_id);
  preset.name = std::string(get(row, "name"));
  preset.source_id = row_id;
  preset.source_fields = row;
  // This can only be false when inactive rows are included: otherwise in_scope() already demanded
  // visible(). Such a preset is imported but marked as not active.
  preset.trigger.active = visible(row, context);
  preset.trigger.pinned = get(row, "pinned") == "1";
  preset.trigger.pinned_breaks = get(row, "pinnedBreaks") == "1";
  preset.trigger.pinned_pauses = get(row, "pinnedPauses") == "1";
  preset.trigger.attached = preset_ids(get(row, "midiPresets"), included);

  // The result is deliberately held instead of passed through TRY, so that one unreadable cell
  // does not stop the import. On failure no steps or OSC messages are taken over, not even those
  // read before the bad cell.
  Result<Steps> sent = steps(row, made, osc_devices, context);
  if (sent.has_value()) {
    preset.steps = std::move(sent->steps);
    preset.trigger.osc = std::move(sent->osc);
    for (const std::string& warning : sent->warnings) {
      warnings.push_back(row_sentence("Preset ", row_id, ": " + warning));
    }
  } else {
    // The warning copies the error text, and the next statement moves it out of `sent`; swapping
    // the two would leave the warning without its reason.
    warnings.push_back(row_sentence("Preset ", row_id, " geblokkeerd: " + sent.error()));
    preset.blocked_reason = std::move(sent).error();
  }

  const std::string_view paired = get(row, "pairedPreset");
  // Both an empty cell and "0" mean that the preset has no partner, so neither gives a warning.
  if (!paired.empty() && paired != "0") {
    if (paired != row_id && included.contains(paired)) {
      // Only the preset's own copy of the row is changed, and it then holds a library id where the
      // export has row ids. When the partner is missing nothing is written and the copied fields
      // stay as they came.
      preset.source_fields[std::string(preset_navigation::kPairedPresetField)] =
          morvel_base::uuid::stable_id("preset", paired);
    } else {
      warnings.push_back(row_sentence("Preset ", row_id, ": " + std::string(kPairedMissing)));
      // A reason from the step cells is kept. A preset with a malformed program and a lost partner
      // gets two warnings, while blocked_reason holds the program error.
      if (!preset.blocked_reason.has_value()) {
        preset.blocked_reason = std::string(kPairedMissing);
      }
    }
  }
  TRY(preset.validate());
  return preset;
}

// Takes two passes over the rows, because a preset may refer to one that comes later: if row 1 is
// paired with row 2, row 2 must already be in `included` when row 1 is converted. The caller keeps
// `included` and uses it again for the songs.
Result<std::vector<midi::Preset>> presets(const bj::value& export_, const Context& context,
                                          const std::vector<midi::Device>& made, RowIds& included,
                                          std::vector<std::string>& warnings) {
  const Table rows = TRY(table(export_, "midi_preset"));
  for (const auto& [row_id, row] : rows) {
    if (in_scope(row, context)) {
      included.insert(row_id);
    }
  }
  // The OSC devices are handed on unfiltered. add_osc() warns about a device without a row but
  // silently skips one that is inactive or belongs elsewhere; filtering here would turn those
  // silent skips into warnings.
  const Table osc_devices = TRY(table(export_, "osc_device"));
  std::vector<midi::Preset> list;
  list.reserve(included.size());
  for (const auto& [row_id, row] : rows) {
    if (included.contains(row_id)) {
      midi::Preset preset =
          TRY(make_preset(row_id, row, included, made, osc_devices, context, warnings));
      list.push_back(std::move(preset));
    }
  }
  return list;
}

// Completes the songs in place and fills song_ids, from source id to library id, which the
// setlists need to translate their song tokens.
Result<void> take_songs(std::vector<Song>& songs, const RowIds& included,
                        std::map<std::string, std::string, std::less<>>& song_ids) {
  for (Song& song : songs) {
    // A song without a source id is accepted but gets no entry, so no setlist token can reach it.
    // Two songs with the same source id are refused, since a token would then be ambiguous.
    if (song.source_id.has_value() && !song_ids.emplace(*song.source_id, song.id).second) {
      return Error("Dubbel bronnummer-id");
    }
    // The "midi_presets" spelling wins whenever it is present, even with an empty cell;
    // "midiPresets" is read only in its absence.
    auto cell = song.source_fields.find("midi_presets");
    if (cell == song.source_fields.end()) {
      cell = song.source_fields.find("midiPresets");
    }
    // Without either cell the song keeps the presets it arrived with. With one, they are replaced
    // entirely: "12,40" with only row 40 included leaves a single preset, and an empty cell clears
    // the list.
    if (cell != song.source_fields.end()) {
      song.presets = preset_ids(cell->second, included);
    }
    TRY(validate_song(song));
  }
  return {};
}

// Appends to the ordinary setlists instead of returning a list of its own, so the bundle's limit
// on sets covers both together. A list that cannot be read or resolved is still imported, without
// songs and with the error in its source fields.
Result<void> add_smart_lists(const bj::value& export_, const Context& context,
                             const std::vector<Song>& songs, std::vector<Setlist>& sets,
                             std::vector<std::string>& warnings) {
  const Table rows = TRY(table(export_, "smart_list"));
  // Resolving costs a pass over every song per list, so an export with more lists than a
  // bundle may carry is refused before any is resolved, with the bundle's own sentence.
  const std::size_t smart_count =
      static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const auto& entry) {
        return in_scope(entry.second, context);
      }));
  if (sets.size() + smart_count > library_import::kMaxSets) {
    return Error(library_import::kTooLarge);
  }
  // Taken once, before the loop, so that every list of one import is resolved against the same
  // moment.
  const std::int64_t now = smartlists::now();
  for (const auto& [row_id, cells] : rows) {
    const Row& row = cells;  // A plain reference: clang 14 cannot capture a structured binding.
    if (!in_scope(row, context)) {
      continue;
    }
    Setlist set;
    set.id = morvel_base::uuid::stable_id("smartlist", row_id);
    set.name = std::string(get(row, "name"));
    set.source_id = row_id;
    set.source_fields = row;
    // The lambda gives TRY a function of its own to return from: an error in the rules or in
    // resolving lands in `resolved` and becomes a warning, instead of ending the conversion.
    Result<std::vector<std::string>> resolved = [&]() -> Result<std::vector<std::string>> {
      const smartlists::Spec spec = TRY(smartlists::from_bandhelper(row));
      // Stored before resolving, so a list whose rules are readable but cannot be resolved keeps
      // them next to the error. If reading the rules fails, only the error is recorded.
      set.source_fields[std::string(smartlists::kSpecKey)] = spec.to_text();
      // `sets` is passed as it stands at this moment: the ordinary setlists plus the smart lists
      // of earlier rows, but not the later ones.
      return smartlists::resolve(spec, songs, sets, {}, now);
    }();
    if (resolved.has_value()) {
      set.songs = std::move(resolved).value();
    } else {
      warnings.push_back(row_sentence("Slimme lijst ", row_id, ": " + resolved.error()));
      set.source_fields[std::string(smartlists::kImportErrorKey)] = std::move(resolved).error();
    }
    // Unlike a resolving error, a set that fails validation refuses the whole import.
    TRY(validate_set(set));
    sets.push_back(std::move(set));
  }
  return {};
}

// The fallback settings are validated just like confirmed ones, and the warning appears only when
// the fallback was used.
Result<trigger::Settings> trigger_defaults(const Request& request,
                                           std::vector<std::string>& warnings) {
  const trigger::Settings settings =
      request.confirmed_midi_settings.value_or(trigger::Settings::default_());
  TRY(settings.validate());
  if (!request.confirmed_midi_settings.has_value()) {
    warnings.push_back(
        "Accountverzendinstellingen niet bevestigd; triggerinstellingen gebruiken statische "
        "standaarden");
  }
  return settings;
}

// The device settings the request carries, if any: they stay on this device.
Result<std::optional<device_controls::LocalProfile>> local_profile(
    const Request& request, std::vector<std::string>& warnings) {
  // Without a source device the device preferences are not looked at, so preferences alone produce
  // neither controls nor a profile.
  std::optional<device_controls::Controls> controls;
  if (request.source_device.has_value()) {
    controls = TRY(
        device_controls::Controls::from_source(*request.source_device, request.device_preferences));
  }
  // With neither confirmed settings nor controls there is nothing to keep locally, so no profile
  // is made and no warning is given. Either one is enough for a profile.
  if (!request.confirmed_midi_settings.has_value() && !controls.has_value()) {
    return std::optional<device_controls::LocalProfile>();
  }
  device_controls::LocalProfile profile{
      request.confirmed_midi_settings, std::move(controls),
      std::string(request.confirmed_midi_settings.has_value() ? kProfileWithSettings
                                                              : kProfileDeviceOnly)};
  TRY(profile.validate());
  warnings.push_back(
      "Dit bronverzoek bevat een lokaal profiel; toestelacties worden niet via bibliotheeksync "
      "gedeeld");
  return std::optional<device_controls::LocalProfile>(std::move(profile));
}

}  // namespace

Result<Context> Context::from_json(const bj::value& json) {
  static constexpr std::string_view kNames[] = {"project",
                                                "user",
                                                "default_break_seconds",
                                                "default_pause_seconds",
                                                "default_song_seconds",
                                                "between_songs_seconds",
                                                "between_linked_seconds",
                                                "include_inactive",
                                                "existing_set_ids",
                                                "port_destinations"};
  // Each enumerator is the index of its name in kNames, so a member must be added at the same
  // position in both lists; otherwise a field is read under another one's name.
  enum Field : std::size_t {
    kProject,
    kUser,
    kDefaultBreakSeconds,
    kDefaultPauseSeconds,
    kDefaultSongSeconds,
    kBetweenSongsSeconds,
    kBetweenLinkedSeconds,
    kIncludeInactive,
    kExistingSetIds,
    kPortDestinations
  };
  const record::Fields fields = TRY(record::Fields::read(json, kNames, kMembers));
  Context context;
  context.project = TRY(fields.text_or(kProject, ""));
  context.user = TRY(fields.text_or(kUser, ""));
  context.default_break_seconds = TRY(fields.integer_or<std::uint16_t>(kDefaultBreakSeconds, 0));
  context.default_pause_seconds = TRY(fields.integer_or<std::uint16_t>(kDefaultPauseSeconds, 0));
  context.default_song_seconds = TRY(fields.integer_or<std::uint16_t>(kDefaultSongSeconds, 0));
  context.between_songs_seconds = TRY(fields.integer_or<std::uint16_t>(kBetweenSongsSeconds, 0));
  context.between_linked_seconds = TRY(fields.integer_or<std::uint16_t>(kBetweenLinkedSeconds, 0));
  context.include_inactive = TRY(fields.boolean_or(kIncludeInactive, false));
  context.existing_set_ids = TRY(text_map(fields, kExistingSetIds));
  context.port_destinations = TRY(destination_map(fields, kPortDestinations));
  return context;
}

Result<Request> Request::from_json(const bj::value& json) {
  static constexpr std::string_view kNames[] = {"export",
                                                "songs",
                                                "context",
                                                "heads",
                                                "confirmed_midi_settings",
                                                "source_device",
                                                "device_preferences"};
  // As in Context::from_json(), the order must match kNames exactly.
  enum Field : std::size_t {
    kExport,
    kSongs,
    kContext,
    kHeads,
    kConfirmedMidiSettings,
    kSourceDevice,
    kDevicePreferences
  };
  const record::Fields fields = TRY(record::Fields::read(json, kNames, kMembers));
  Request request;
  const bj::value* export_value = TRY(fields.value(kExport));
  request.export_ = *export_value;
  request.songs = TRY(song_list(fields, kSongs));
  const bj::value* context = TRY(fields.value(kContext));
  request.context = TRY(Context::from_json(*context));
  request.heads = TRY(heads_map(fields, kHeads));
  // The settings stay unset when the field is absent. That difference matters later: it selects
  // the default settings, their warning, the provenance label and the kind of local profile.
  if (!fields.absent(kConfirmedMidiSettings)) {
    request.confirmed_midi_settings =
        TRY(trigger::Settings::from_json(*fields.find(kConfirmedMidiSettings)));
  }
  request.source_device = TRY(fields.optional_text(kSourceDevice));
  request.device_preferences = TRY(text_map(fields, kDevicePreferences));
  return request;
}

// The steps depend on each other: presets need the converted devices, songs need the included
// preset rows, setlists need the song ids, and smart lists need the finished songs and setlists.
// The order of the calls also fixes the order of the warnings.
Result<Converted> convert(Request request) {
  // Both references point into `request`, which the function owns as its by-value parameter, so
  // the request may not be moved from as a whole while they are in use.
  const bj::value& export_ = request.export_;
  const Context& context = request.context;
  TRY(check_export(export_));
  TRY(check_port_destinations(context));
  TRY(check_choices(context));

  std::vector<std::string> warnings;
  const std::vector<midi::Device> made = TRY(devices(export_, context, warnings));
  TRY(check_ports_used(context, made));
  RowIds included;
  const std::vector<midi::Preset> preset_list =
      TRY(presets(export_, context, made, included, warnings));

  std::map<std::string, std::string, std::less<>> song_ids;
  TRY(take_songs(request.songs, included, song_ids));
  std::vector<Setlist> sets = TRY(setlists(export_, context, song_ids, warnings));
  TRY(add_smart_lists(export_, context, request.songs, sets, warnings));
  // A set row with a song token already fails in read_tokens() when there are no songs, so this
  // catches the remaining cases: smart lists and setlists without song tokens. An export with
  // neither songs nor sets passes.
  if (request.songs.empty() && !sets.empty()) {
    return Error("Lege songexport: voeg de apart verzamelde nummergegevens toe");
  }

  trigger::Settings settings = TRY(trigger_defaults(request, warnings));
  const auto layout_table = TRY(table(export_, "layout"));
  const std::vector<SourceLayout> source_layouts = layouts(layout_table);

  bj::object bundle;
  bundle.emplace("songs", json_list(request.songs));
  bundle.emplace("sets", json_list(sets));
  bundle.emplace("devices", json_list(made));
  bundle.emplace("presets", json_list(preset_list));
  bundle.emplace("source_layouts", json_list(source_layouts));
  bundle.emplace("heads", heads_json(request.heads));
  // This step can still add a warning, so it has to run before the warnings are moved into the
  // result. The bundle has no "local_profile" member at all when there is no profile.
  if (const std::optional<device_controls::LocalProfile> profile =
          TRY(local_profile(request, warnings))) {
    bundle.emplace("local_profile", profile->to_json());
  }

  Converted converted;
  converted.bundle = std::move(bundle);
  converted.warnings = std::move(warnings);
  // The layout member is also returned just as it stands in the export, beside the source_layouts
  // derived from it in the bundle; it is null when the export has none.
  const bj::value* layout_member = export_.as_object().if_contains("layout");
  converted.layouts = layout_member != nullptr ? *layout_member : bj::value(nullptr);
  converted.settings_provenance = std::string(
      request.confirmed_midi_settings.has_value() ? kSettingsConfirmed : kSettingsDefault);
  converted.trigger_defaults = std::move(settings);
  return converted;
}

}  // namespace morvel_show_core::bandhelper
