// The show core's one object: the library root record `Data`, the library file it is saved
// to, and the runtime show state of this run. Owns no thread or lock: every caller holds the
// controller's one mutex (a Guarded<Controller> outside this class) for the whole call.
//
//   Controller controller = TRY(Controller::create(data_dir / "library.json"));
//   const boost::json::value state = TRY(controller.api("song/edit", body));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "base/src/udp.h"
#include "core/src/agenda.h"
#include "core/src/data.h"
#include "core/src/domain.h"
#include "core/src/following.h"
#include "core/src/midi.h"
#include "core/src/plugins.h"
#include "core/src/preset_navigation.h"
#include "core/src/records.h"
#include "core/src/samples.h"
#include "core/src/scopes.h"
#include "core/src/song_management.h"

namespace morvel_show_core {

using morvel_base::Result;

// The largest library.json that is opened or written: 8 MiB.
inline constexpr std::size_t kMaxLibraryFile = 8 * 1024 * 1024;

// Whether saving writes the library file. A private controller keeps every change in memory.
enum class Persistence { Saved, Private };

// The runtime show state of this run: never saved, fresh every time a controller is built.
// Counters add with saturation: at the largest 64-bit value they stay there.
struct Runtime {
  std::optional<following::ShowPosition> last_position;  // Last stamped position.
  std::uint64_t position_sequence = 0;
  std::string position_session;  // A fresh version 4 UUID per run.
  std::string recorder_session;  // A fresh version 4 UUID per run; renewed when following.
  std::vector<plugins::SongSelected> selection_log;  // Oldest first, at most 100.
  plugins::SorvaneLink title_link;                   // Off until "link/set" switches it on.
  std::uint64_t selection_generation = 0;
  preset_navigation::State navigation;  // The current song's preset steps; see its header.
};

// Raises `counter` by one, stopping at the largest value instead of wrapping.
inline void raise_saturating(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) {
    ++counter;
  }
}

// What the snapshot and the playing order derive from the library, kept between calls
// (controller/state_snapshot.cpp, where both are defined).
struct StateCache;
struct StateCacheDelete {
  void operator()(StateCache* cache) const;
};

class Controller {
 public:
  // Opens the library at `library_file`. Only a missing file gives a fresh library (nothing
  // is written until the first change); any other failure to read it fails with the
  // system's text, "Bibliotheek is te groot" (over 8 MiB) or "Bibliotheek beschadigd;
  // origineel bewaard", and the file stays exactly as it was.
  static Result<Controller> create(const std::filesystem::path& library_file);

  // The root record of a new, empty library with a fresh random actor id.
  static Data fresh_data();

  // Checks `data` (each check's sentence, in a fixed order), joins the heads of every item
  // in conflict in the library store and in the view store, builds the controller and, when
  // a join added revisions, saves it before returning (its failure is the answer).
  static Result<Controller> from_data(std::filesystem::path library_file, Data data,
                                      Persistence persistence);

  ~Controller();
  Controller(Controller&&);
  Controller& operator=(Controller&&);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Runs one action: the action text, compared byte for byte, and its JSON body (null or an
  // empty object when there is none). Answers a JSON value or one Dutch sentence; a failed
  // action leaves the library and the runtime state as they were. A handler may call api
  // again: the caller's lock covers the inner call too.
  Result<boost::json::value> api(std::string_view action, const boost::json::value& body);
  // What an action does beyond its answer, for whoever runs it on behalf of the band's other
  // devices: one that only reads needs no comparison of the library before and after; one
  // that moves the show or renames the device is followed by the other devices even when the
  // library stays as it was (the device's name also by the online library).
  enum class ActionKind { Reads, ChangesLibrary, MovesShow, RenamesDevice };
  // The kind of `action`; ChangesLibrary for every action not known to do less, unknown
  // texts included (they change nothing, and the comparison finds that).
  static ActionKind action_kind(std::string_view action);
  // The merge of "sync/import" for a caller that read and checked the store itself and has no
  // use for the answer: the same merge, join and save, without reading the store again,
  // running the transfer checks it passed again, or building the state snapshot. Either way a
  // failure leaves the library as it was; `failure`, when given, tells a store this library
  // refuses (another library's, a forged clock, a merge past the bounds, a library too large to
  // save) from a library file that could not be written (a full or read-only disk), after
  // which the same store may be imported again once the file can be written.
  enum class ImportFailure { Refused, NotWritten };
  Result<void> import_store(const CheckedTransfer& received, ImportFailure* failure = nullptr);
  // The library store's text, byte for byte the text of "sync/export_text", made from the item
  // texts kept for the saves: at the cost of copying it, plus the items changed since.
  std::string store_text() const;
  // LibraryText::unheld_items of `received` against the library store: the received items
  // this library does not already hold as it writes them, or nothing when `received` is to be
  // read whole.
  std::optional<std::string> unheld_store_items(std::string_view received) const;

  // The state snapshot the page shows after every action: one object of 27 keys, from the
  // library and the runtime state. What it reads out of a store's items is kept between calls
  // with the head revisions it came from and read again only for items whose heads moved
  // (revisions never change), so it is always exactly the snapshot built afresh. Nested
  // records keep their writers' key order; write it with json::canonical_text for ascending
  // keys at every depth. Never fails, changes nothing observable, reads the wall clock once.
  // A new snapshot lives in an arena of its own (its storage()): a container that is to hold
  // it is built on that storage, so that the snapshot moves in instead of being copied.
  boost::json::value state() const;
  // state(), but when `previous` already is exactly that snapshot (as the one an action just
  // answered usually still is), `previous` itself comes back instead of a new copy.
  boost::json::value state_reusing(boost::json::value previous) const;
  // Whether the snapshot that state() or state_reusing() gave last is still exactly the
  // snapshot (as state() would build it now), found without comparing its contents. An
  // action that answers a snapshot, bare or as its "state" member, builds it as its last
  // step, so right after api() this says whether that answer still shows the state. Changes
  // nothing observable; reads the wall clock once.
  bool last_snapshot_current() const;

  // --- Read accessors: derived afresh from the store on every call; never fail. ---
  std::vector<Song> songs() const;                     // Settled songs, in item-key order.
  std::vector<Setlist> stored_sets() const;            // Settled setlists, as stored.
  std::vector<Setlist> sets() const;                   // The stored setlists, smart lists resolved.
  std::vector<midi::Preset> presets() const;           // Settled presets.
  std::vector<midi::Device> devices() const;           // Settled devices.
  std::vector<agenda::Event> agenda_events() const;    // Stored events merged with the cache.
  std::vector<std::string> playback_songs() const;     // Song ids in playing order.
  std::optional<std::uint64_t> current_index() const;  // The current song's position.
  boost::json::value output_context() const;           // Six values the output engine stamps.
  // The event id of the newest selection of this run's selection history; none before any.
  std::optional<std::string> last_selection_event() const;
  // The title-link switch (true when unset) and the current song's title, if any.
  std::pair<bool, std::optional<std::string>> local_title_link() const;
  std::string revision_digest() const;
  boost::json::value device_identity() const;

  // --- Views: the library seen through the device's view context. ---
  // The chosen personal profile and project view, each none when the context names none.
  using ChosenDefinitions =
      std::pair<std::optional<scopes::Definition>, std::optional<scopes::Definition>>;
  // The song with the chosen project view's variant laid over it and, when
  // `include_personal`, the chosen personal profile's variant over that. Fails with the
  // first failing lookup's or application's sentence; `song` itself is never changed.
  Result<Song> scoped_song(const Song& song, bool include_personal) const;
  // Nothing when `expected` names the same profile and project as the device's context,
  // else "De actieve weergave is intussen veranderd. Open de variant opnieuw.".
  Result<void> context_matches(const scopes::Context& expected) const;
  // The definitions the context names, looked up in the view store and the library store;
  // a chosen definition that is missing, deleted or in conflict fails with "Gekozen
  // profiel/project ontbreekt of heeft verschillende versies. Kies opnieuw of los de versies
  // op.".
  Result<ChosenDefinitions> selected_definitions() const;

  // --- Song display payloads: rebuilt on every call, change nothing, never fail. ---
  // The display part of the current song and the song after it in the playback list; empty
  // texts and an empty "guitar_players" without a current song.
  boost::json::value local_song_display() const;
  // The recorder feed ("morvel-recorder-1") of the current song; none without one.
  std::optional<boost::json::value> recorder_song() const;
  // {"title", "display", "recorder"} of a leader's stamped position; none when its song or
  // its setlist is not found here.
  std::optional<boost::json::value> transport_song(const following::StampedPosition& stamped) const;

  // --- Selection and the show position. ---
  // Makes `song_id` current at `expected` (if given); answers {"state", "warning"}.
  Result<boost::json::value> select(std::string_view song_id,
                                    std::optional<std::uint64_t> expected);
  // The action "song/select" or "song/step" (else "Onbekende diredadiactie") up to its answer:
  // the same checks and changes, answering only its warning, for a caller with work to do
  // before the answer's snapshot is built (the output engine queues the song's cue first).
  // answer_with_state() then gives the answer api() would have given.
  Result<std::optional<std::string>> choose_song(std::string_view action,
                                                 const boost::json::value& body);
  // {"state": state(), "warning": `warning` or null}.
  boost::json::value answer_with_state(const std::optional<std::string>& warning) const;
  following::ShowPosition show_position() const;
  following::StampedPosition stamped_position();
  // Adopts a leader's position when it fits this library; true when something changed.
  Result<bool> follow_position(const following::ShowPosition& leader);
  Result<bool> follow_recorder_position(const following::ShowPosition& leader, bool renew);

  // --- The band's MIDI cue binding, kept in the library record. ---
  // A copy of the stored binding, or none.
  std::optional<cue_ownership::Binding> cue_binding() const;
  // Stores `binding` (none removes it): a present one is checked first ("MIDI-bandbinding
  // ongeldig" or the chain's sentence); a value equal to the stored one writes nothing.
  // When the save fails the old value is put back and the save's sentence is the answer.
  Result<void> save_cue_binding(std::optional<cue_ownership::Binding> binding);

  // --- Preset steps of the output engine. ---
  // Prepares the next preset step of the current song for `request` {"id", "direction",
  // "preset_id", "pair_action"} at the output engine's selection `generation`: the plan, the
  // decision to commit once sent, and the step summary; or one Dutch sentence. Rebinds the
  // navigation state when the generation or the preset context moved; changes nothing else.
  Result<preset_navigation::Prepared> prepare_preset(const boost::json::value& request,
                                                     std::uint64_t generation);
  // The decision prepare_preset makes for `request` at `generation`, with the same sentences
  // and the same rebinding, for a caller that already holds the song's plan: none when the
  // request chooses no preset.
  Result<std::optional<preset_navigation::Decision>> preset_decision(
      const boost::json::value& request, std::uint64_t generation);
  // Records a sent step; false (recording nothing) when the decision has become stale.
  bool commit_preset(const preset_navigation::Decision& decision);
  // {"index", "pairs"} of what was sent at `generation`; {"index": null, "pairs": {}} when the
  // generation or the preset context has moved on since.
  boost::json::value sent_preset_status(std::uint64_t generation) const;
  // The compact JSON text of everything a preset step depends on: the current song and its
  // preset ids, every preset and device record and the trigger settings.
  std::string preset_context() const;

  // --- Handlers of the prefix families; each owns every action under its prefix. ---
  // Where each action is handled, in core/src/controller/ (dispatch.cpp routes them all):
  //   "state"                                      state_snapshot.cpp
  //   "set/", "song/edit", "song/presets"          edit_actions.cpp
  //   "song/select", "song/step", "link/set"       selection_actions.cpp
  //   "song/delete", "song/delete_preview"         song_deletion_actions.cpp
  //   "smart/"                                     smart_list_actions.cpp
  //   "view/"                                      view_actions.cpp
  //   "agenda/"                                    agenda_actions.cpp
  //   "library/"                                   library_import_actions.cpp
  //   "sync/"                                      sync_actions.cpp
  //   "device/"                                    device_identity_actions.cpp
  //   "preset/save", "midi/settings", "midi/preview", "midi/simulate"
  //                                                midi_actions.cpp
  //   "midi/device/", "midi/preset/delete"         midi_management_actions.cpp
  //   "midi/trigger_preview", "midi/navigate_preview"
  //                                                preset_steps.cpp
  // Beside the actions: opening, saving and change() in library_file.cpp; the read accessors
  // in read_accessors.cpp, the views in view_context.cpp, the display payloads in
  // display_payloads.cpp, the show position in show_position.cpp, the title link's sender in
  // selection_actions.cpp, the output engine's preset steps in preset_steps.cpp and its
  // samples in sample_playback.cpp.
  Result<boost::json::value> smart_api(std::string_view action, const boost::json::value& body);
  Result<boost::json::value> scope_api(std::string_view action, const boost::json::value& body);
  Result<boost::json::value> device_api(std::string_view action, const boost::json::value& body);
  Result<boost::json::value> midi_management(std::string_view action,
                                             const boost::json::value& body);
  // "song/delete" and "song/delete_preview".
  Result<boost::json::value> song_management(std::string_view action,
                                             const boost::json::value& body);
  // The deletion preview of the song `id`: the song and every setlist that plays it, with
  // their current heads. Reads only; fails with the sentence of the first check that fails.
  Result<song_management::Preview> deletion_preview(std::string_view id) const;

  // --- Sample playback ---
  // Stores the route "usb", "midi" or "device" (else "Onbekende sample-afspeelroute") and
  // saves, even when it did not change; then forgets the last sent preset.
  Result<void> sample_route(std::string_view route);
  // The sample state of the current song.
  boost::json::value sample_state() const;
  // The sample to play now for `song_id`, which the caller believes is current.
  Result<samples::Sample> sample_request(std::string_view song_id) const;

  // --- Agenda ---
  // The feed address and, for every "agenda:" item, its head revision ids: what a feed
  // download reads before and after fetching.
  struct AgendaFetchContext {
    std::string feed_url;
    std::map<std::string, std::set<std::string>, std::less<>> heads;
  };
  // Adopts `cache` as the online agenda unless it is older than or equal to the held one;
  // appointments that left it are carried forward with `source_present` false. True when the
  // held events changed; saves whenever something was stored.
  Result<bool> accept_agenda_cache(agenda::Cache cache);
  // Parses `feed_text` and adopts it with `fetched_at` as accept_agenda_cache does.
  Result<bool> cache_online_agenda(std::string_view feed_text, std::string_view fetched_at);
  std::optional<agenda::Cache> online_agenda_cache() const;
  // "Koppel eerst de MORVEL-agendafeed" without a linked feed.
  Result<AgendaFetchContext> agenda_fetch_context() const;
  // Every action under "agenda/".
  Result<boost::json::value> agenda_api(std::string_view action, const boost::json::value& body);

  // --- Library imports: every action under "library/". ---
  Result<boost::json::value> library_imports(std::string_view action,
                                             const boost::json::value& body);

  // --- Conflicts ---
  Result<boost::json::value> conflict_versions(const boost::json::value& body) const;
  Result<boost::json::value> resolve_conflict(const boost::json::value& body);

  // --- Library file ---
  // Writes `data()` to the library file: the folder is created when missing (mode 0700),
  // then a private temporary file in it (mode 0600, never through a link) is written,
  // flushed and renamed over the file. "Bibliotheek is te groot" for a text over 8 MiB,
  // "Opslagmap ontbreekt" for a path without folder, else the system's text; the file is
  // untouched on failure. A private controller only serialises. `not_written`, when given, is
  // set when the failure was the writing of the file rather than the library's text.
  Result<void> save(bool* not_written = nullptr) const;

  // The text `save` would write, without writing: "Bibliotheek is te groot" over 8 MiB.
  Result<std::string> private_snapshot_text() const;

  const Data& data() const { return data_; }
  const std::filesystem::path& path() const { return path_; }
  Persistence persistence() const { return persistence_; }

  // --- Start-up ---
  // Gives the title link to the band-mixer app the sender it announces through; the switch
  // and the titles already announced stay as they are.
  void install_title_sender(std::unique_ptr<morvel_base::udp::DatagramSender> sender);

 private:
  // Tests reach the runtime state and the root record through this (core/tests/).
  friend struct ControllerTestAccess;
  // The helpers of the families whose handlers live in their file's own namespace, nested
  // here for change(); each is defined in its family's file.
  struct AgendaActions;
  struct ImportActions;
  struct ViewActions;

  // The change pattern every changing action follows: keeps a copy of `data()`, runs
  // `change` on `data()`, saves; when `change` or the save fails, puts the copy back and
  // answers that failure. Runtime fields are the caller's to change, after success only.
  Result<void> change(const std::function<Result<void>(Data&)>& change);
  // change() for an action that changes the one library item `key` (through Store::edit)
  // and at most the fields of `data()` beside its two stores: the rollback copy holds that
  // item and those fields instead of the whole library.
  Result<void> change_item(std::string_view key, const std::function<Result<void>(Data&)>& change);
  // change() for an action that changes the library store only by merges and joins (noted
  // in the additions it is handed) and at most the fields of `data()` beside its two stores:
  // a failure takes the additions back instead of restoring a copy of the whole library.
  // `not_written` as for save().
  Result<void> change_by_additions(
      const std::function<Result<void>(Data&, sync::Store::Additions&)>& change,
      bool* not_written = nullptr);

  Controller(std::filesystem::path library_file, Data data, Persistence persistence);

  // The steps of the read accessors, shared with the snapshot, which derives each list once.
  // Every stored setlist with its smart list resolved at `now`; one that fails stays as stored.
  static std::vector<Setlist> resolved_sets(const std::vector<Setlist>& stored,
                                            const std::vector<Song>& songs,
                                            const std::vector<agenda::Event>& events,
                                            std::int64_t now);
  // The song with the variants of `chosen` laid over it, as scoped_song shows it.
  Result<Song> scoped_with(const ChosenDefinitions& chosen, const Song& song,
                           bool include_personal) const;
  // `stored` (the settled agenda items) merged with the online agenda cache, if any.
  std::vector<agenda::Event> with_online_agenda(std::vector<agenda::Event> stored) const;
  // The cache brought up to date with the library for the playing order, or for the whole
  // snapshot (controller/state_snapshot.cpp).
  const StateCache& refreshed_lists() const;
  const StateCache& refreshed_snapshot() const;
  // What songs(), presets() and devices() list, from the same cache: read again only for the
  // items whose heads moved, so that a cue prepared on a large library does not decode every
  // record. Valid until the store changes.
  const std::vector<Song>& kept_songs() const;
  const std::vector<midi::Preset>& kept_presets() const;
  const std::vector<midi::Device>& kept_devices() const;
  // The current song `request` names and the preset step it chooses (prepare_preset's first
  // part).
  struct ChosenStep {
    Song song;
    std::optional<preset_navigation::Decision> decision;
  };
  Result<ChosenStep> choose_preset_step(const boost::json::value& request,
                                        std::uint64_t generation);
  // The canonical texts of the arrays of kept_presets() and kept_devices(), joined by a comma,
  // as preset_context() writes them; written again only when either list changed.
  const std::string& kept_preset_library_text() const;
  // Whether `context` equals what preset_context() would write now, compared piece by piece
  // without copying the large kept text into a new string.
  bool is_preset_context(std::string_view context) const;
  // The first and last pieces of preset_context(): "[" and the current song's part with the
  // comma after it, and the comma before the trigger settings with "]".
  std::pair<std::string, std::string> preset_context_ends() const;
  // preset_context() written over `context`, whose buffer it keeps when that is large enough.
  void write_preset_context(std::string& context) const;
  // The parts of refreshed_snapshot(): the heads of both stores, then the songs as the chosen
  // view shows them.
  void refresh_heads(StateCache& cache) const;
  void refresh_display(StateCache& cache) const;
  // The snapshot's members in their order, the large ones borrowed from the cache.
  struct SnapshotMember;
  friend struct StateCache;  // Keeps the members of the snapshot built last.
  std::vector<SnapshotMember> snapshot_members() const;
  // The song ids of the playing list, given `songs()` and `sets()`.
  std::vector<std::string> playing_order(const std::vector<Song>& songs,
                                         const std::vector<Setlist>& sets) const;
  // The current song's position in `order`, the stored position preferred.
  std::optional<std::uint64_t> position_in(const std::vector<std::string>& order) const;

  // Handlers of the exact action names; see the table in controller/dispatch.cpp.
  Result<boost::json::value> set_plan(const boost::json::value& body);
  Result<boost::json::value> set_duration(const boost::json::value& body);
  Result<boost::json::value> set_save(const boost::json::value& body);
  Result<boost::json::value> set_select(const boost::json::value& body);
  Result<boost::json::value> set_delete(const boost::json::value& body);
  Result<boost::json::value> song_edit(const boost::json::value& body);
  Result<boost::json::value> song_presets(const boost::json::value& body);
  // select() without its answer: the warning when there is one.
  Result<std::optional<std::string>> choose(std::string_view song_id,
                                            std::optional<std::uint64_t> expected);
  Result<boost::json::value> song_select(const boost::json::value& body);
  Result<boost::json::value> song_step(const boost::json::value& body);
  Result<boost::json::value> link_set(const boost::json::value& body);
  Result<boost::json::value> preset_save(const boost::json::value& body);
  Result<boost::json::value> midi_settings(const boost::json::value& body);
  Result<boost::json::value> midi_preview(const boost::json::value& body);
  Result<boost::json::value> midi_simulate(const boost::json::value& body);
  Result<boost::json::value> midi_trigger_preview(const boost::json::value& body);
  Result<boost::json::value> midi_navigate_preview(const boost::json::value& body);
  Result<boost::json::value> sync_export(const boost::json::value& body);
  Result<boost::json::value> sync_export_text(const boost::json::value& body);
  Result<boost::json::value> sync_import(const boost::json::value& body);
  // The checks, merge, join and save of an import: the revisions added and the items joined.
  // `checked`: `received` passed validate_transfer() and was not changed since. `not_written`
  // as for save().
  Result<std::pair<std::size_t, std::size_t>> merge_received(const sync::Store& received,
                                                             bool checked,
                                                             bool* not_written = nullptr);
  Result<boost::json::value> sync_import_text(const boost::json::value& body);

  Data data_;
  std::filesystem::path path_;
  Persistence persistence_;
  Runtime runtime_;
  // Caches that reads fill, hence mutable; the caller's lock covers them like the rest.
  // What state() and the playing order derive from the stores, kept by store stamps and heads.
  mutable std::unique_ptr<StateCache, StateCacheDelete> state_cache_;
  // The revision digest of the library store, its text and the stamp it was computed for.
  struct KeptDigest {
    sync::StoreStamp stamp;
    std::string text;
    std::string digest;
  };
  mutable std::optional<KeptDigest> digest_cache_;
};

}  // namespace morvel_show_core
