/*
 * Runs one exchange with the online library: it sends the device's name, reads the manifest, takes
 * the pairing step, imports the devices' snapshots, refreshes the agenda and uploads the local
 * export when its digest differs. Imports come before the export, so the upload carries what was
 * just merged. Locks are taken in short blocks, state before controller, and none is held during a
 * request; each block passes the gate again with the round's generation. The state remembers one
 * imported and one unusable hash per device, which spares later rounds the same download. Pairing
 * and agenda failures become warnings, while other failures end the round.
 */
#include "cloud/src/round.h"

#include <set>
#include <utility>

#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/domain.h"

namespace morvel_cloud {
namespace {

namespace bj = boost::json;
namespace sync = morvel_show_core::sync;
using morvel_base::Error;

constexpr std::chrono::seconds kDownloadBudget{40};
// 6 × 1024 × 1024 bytes. The manifest has to name exactly this limit, and a snapshot of exactly
// this size is still accepted.
constexpr std::uint64_t kMaxSnapshot = 6'291'456;
constexpr std::size_t kMaxDevices = 128;
constexpr std::size_t kMaxName = 80;

constexpr std::string_view kUnreachable =
    "Geen internet of online opslag niet bereikbaar; lokale bibliotheek behouden";
constexpr std::string_view kInvalidManifest = "Online apparatenlijst is ongeldig";
constexpr std::string_view kUnusableWarning =
    "Een online apparaat heeft een onbruikbaar pakket. De eigen bibliotheek is behouden; "
    "andere apparaten worden wel bijgewerkt.";

std::string url(const Config& config, std::string_view path) {
  return config.origin.value_or("") + std::string(kApiPath) + std::string(path);
}

std::string_view token(const Config& config) {
  return config.token.has_value() ? std::string_view(*config.token) : std::string_view();
}

// The hash becomes part of a request path without escaping, so this form also keeps slashes and
// other separators out of it.
bool is_hash(std::string_view hash) {
  if (hash.size() != 64) {
    return false;
  }
  for (const char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool valid_snapshot(const std::optional<Snapshot>& snapshot) {
  return !snapshot.has_value() || (is_hash(snapshot->hash) && snapshot->size <= kMaxSnapshot);
}

// Counts scalars, not bytes: 80 times "é" takes 160 bytes and is accepted. An empty name is
// accepted too. The UTF-8 test comes first because the steps after it walk the text scalar by
// scalar.
bool valid_name(std::string_view name) {
  if (!morvel_base::text::is_utf8(name) || morvel_base::text::scalar_count(name) > kMaxName) {
    return false;
  }
  for (std::size_t pos = 0; pos < name.size();) {
    // Moves `pos` past the scalar it returns, which is why the loop has no step of its own.
    const char32_t c = morvel_base::text::next_scalar(name, pos);
    // Refuses the control characters: U+0000 to U+001F, then U+007F to U+009F.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return false;
    }
  }
  return true;
}

// Checks the values read_manifest left open. After it the device ids are unique and the own device
// is in the list, which the downloads and the upload rely on.
Result<void> check_manifest(const Manifest& manifest) {
  if (manifest.protocol != "morvel-cloud-1" || manifest.max_bytes != kMaxSnapshot ||
      manifest.devices.empty() || manifest.devices.size() > kMaxDevices) {
    return Error("Onbekende online bibliotheek");
  }
  std::set<std::string> seen;
  for (const Device& device : manifest.devices) {
    // The insertion reports false for an id seen before. Two entries with one id would share a
    // single slot in the state's memories and overwrite each other's hash.
    if (!morvel_base::uuid::is_uuid(device.id) || !seen.insert(device.id).second ||
        !valid_name(device.name) || !valid_snapshot(device.current) ||
        !valid_snapshot(device.previous)) {
      return Error(std::string(kInvalidManifest));
    }
  }
  if (!seen.contains(manifest.device_id)) {
    return Error("Eigen apparaat ontbreekt in de online bibliotheek");
  }
  return {};
}

// The result points into `manifest` and is valid only as long as that is.
const Device* find_device(const Manifest& manifest, std::string_view id) {
  for (const Device& device : manifest.devices) {
    if (device.id == id) {
      return &device;
    }
  }
  return nullptr;
}

// The device record the round sends, or none when the identity has no name to send.
std::optional<std::string> device_record(const bj::value& identity) {
  const bj::object* object = identity.if_object();
  if (object == nullptr) {
    return std::nullopt;
  }
  const bj::value* name = object->if_contains("name");
  if (name == nullptr || !name->is_string() || name->get_string().empty()) {
    return std::nullopt;
  }
  // A missing member is sent as null, so the record has the same four keys whatever the identity
  // lacks.
  const auto member = [object](std::string_view key) {
    const bj::value* found = object->if_contains(key);
    return found != nullptr ? *found : bj::value(nullptr);
  };
  bj::object record;
  record["installation_id"] = member("id");
  record["model"] = member("model");
  record["name"] = member("name");
  record["platform"] = member("platform");
  return morvel_base::json::canonical_text(record);
}

Result<void> register_device(Inner& inner, const Config& config, const std::string& record) {
  std::optional<Answer> answer = inner.round_client().send(
      {"PUT", url(config, "device"), token(config), record, std::nullopt}, kDeviceLimit);
  if (!answer.has_value()) {
    return Error("Apparaatnaam online bijwerken niet bereikbaar");
  }
  // A 404 does not stop the round; it goes on to the manifest without the name having been
  // updated.
  if (answer->status == 404) {
    return {};
  }
  TRY(bytes(std::move(*answer), kDeviceLimit));
  return {};
}

Result<Manifest> read_online_manifest(Inner& inner, const Config& config) {
  std::optional<Answer> answer = inner.round_client().send(
      {"GET", url(config, "manifest"), token(config), std::nullopt, std::nullopt}, kManifestLimit);
  if (!answer.has_value()) {
    return Error(std::string(kUnreachable));
  }
  const std::string body = TRY(bytes(std::move(*answer), kManifestLimit));
  Result<Manifest> manifest = read_manifest(body);
  // The reader's neutral failure is replaced by one sentence here, while check_manifest below
  // passes on its own.
  if (!manifest.has_value()) {
    return Error(std::string(kInvalidManifest));
  }
  TRY(check_manifest(*manifest));
  return manifest;
}

// Imports `store` under the guard and the controller's mutex, records the snapshot, and calls
// the change hook when the library changed. Answers false when "sync/import" refused the
// store (another library's, or a merge past the store's bounds): that snapshot can never be
// imported here, and it counts as unusable instead of ending every round. A library file that
// could not be written (a full or read-only disk) ends the round with the save's sentence
// instead: the snapshot is good, nothing records it, and the next round fetches it again.
Result<bool> import(Inner& inner, std::uint64_t generation, const std::string& device_id,
                    const std::string& hash, CheckedStore store) {
  bool changed = false;
  {
    StateLock locked = TRY(gate(inner, generation));
    auto controller = TRY(inner.controller->lock(kRestart));
    // Taken under the same controller lock as the digest after the import, so a difference between
    // the two comes from this import and no other change.
    const std::string before = controller->revision_digest();
    // The store as fetch read and checked it: "sync/import" would read it again from its
    // record, and build a state snapshot that nobody here reads.
    using ImportFailure = morvel_show_core::Controller::ImportFailure;
    // Starts as Refused, so a failure that does not set it counts against the snapshot and does
    // not end the round.
    ImportFailure failure = ImportFailure::Refused;
    if (Result<void> imported = controller->import_store(store.store, &failure);
        !imported.has_value()) {
      if (failure == ImportFailure::NotWritten) {
        return Error(std::move(imported).error());
      }
      return false;
    }
    // Written only after the import succeeded and within the same gate. A hash stored earlier
    // would make later rounds skip a snapshot that never arrived.
    locked->last_imported[device_id] = hash;
    changed = controller->revision_digest() != before;
  }
  // Outside the block, so the hook is called with neither the state nor the controller locked.
  if (changed) {
    TRY(notify_change(inner));
  }
  // True means imported, also when the library already held everything in the store.
  return true;
}

// Whether the memory `memory` holds `hash` for `device_id`, checked under the guard.
Result<bool> recorded(Inner& inner, std::uint64_t generation,
                      std::map<std::string, std::string> State::*memory,
                      const std::string& device_id, const std::string& hash) {
  // `memory` selects last_imported or unusable. Both keep one hash per device, so an older hash is
  // no longer recognised once a newer one replaces it.
  const StateLock locked = TRY(gate(inner, generation));
  const auto& map = (*locked).*memory;
  const auto found = map.find(device_id);
  return found != map.end() && found->second == hash;
}

struct Downloads {
  std::string warnings;
  bool own_unusable = false;
};

// The downloads and imports of one device: its current snapshot, or when that is unusable or
// refused its previous one.
Result<void> download_device(Inner& inner, const Config& config, std::uint64_t generation,
                             const Manifest& manifest, const Device& device, Downloads& downloads) {
  // A device without a current snapshot is skipped, even if it lists a previous one.
  if (!device.current.has_value()) {
    return {};
  }
  const Snapshot& current = *device.current;
  const bool imported =
      TRY(recorded(inner, generation, &State::last_imported, device.id, current.hash));
  if (imported) {
    return {};
  }
  const bool known_bad =
      TRY(recorded(inner, generation, &State::unusable, device.id, current.hash));
  // A snapshot already found unusable is not fetched again; the code goes straight on to the
  // warning and the previous snapshot.
  if (!known_bad) {
    Fetched fetched = fetch(inner, config, device.id, current);
    // A text is a failure of the request and ends the round, leaving the snapshot unmarked for the
    // next one. An Unusable outcome matches neither branch and falls through to be marked, as does
    // a store whose import is refused.
    if (std::string* failure = std::get_if<std::string>(&fetched.outcome)) {
      return Error(std::move(*failure));
    }
    if (auto* store = std::get_if<CheckedStore>(&fetched.outcome)) {
      if (TRY(import(inner, generation, device.id, current.hash, std::move(*store)))) {
        return {};
      }
    }
  }
  {
    StateLock locked = TRY(gate(inner, generation));
    locked->unusable[device.id] = current.hash;
  }
  downloads.warnings = std::string(kUnusableWarning);
  // Only noted here: the previous snapshot and the other devices still get their turn, and round
  // stops before the upload.
  if (device.id == manifest.device_id) {
    downloads.own_unusable = true;
  }
  if (!device.previous.has_value()) {
    return {};
  }
  const Snapshot& previous = *device.previous;
  // Keeps a device with a bad current snapshot from costing a request each round. With current "b"
  // unusable and previous "a" imported, the next round finds "b" in one memory and "a" in the
  // other and fetches nothing.
  const bool previous_imported =
      TRY(recorded(inner, generation, &State::last_imported, device.id, previous.hash));
  if (previous_imported) {
    return {};
  }
  Fetched fetched = fetch(inner, config, device.id, previous);
  if (std::string* failure = std::get_if<std::string>(&fetched.outcome)) {
    return Error(std::move(*failure));
  }
  // A refused previous snapshot, like an unusable one, leaves no record of its own.
  if (auto* store = std::get_if<CheckedStore>(&fetched.outcome)) {
    TRY(import(inner, generation, device.id, previous.hash, std::move(*store)));
  }
  return {};
}

// The library's export as its canonical bytes: an unchanged store always gives the same bytes
// and so the same digest.
Result<std::string> export_store(Inner& inner, std::uint64_t generation) {
  const StateLock locked = TRY(gate(inner, generation));
  auto controller = TRY(inner.controller->lock(kRestart));
  const bj::value store = TRY(controller->api("sync/export", bj::object()));
  return morvel_base::json::canonical_text(store);
}

// Sends the export and accepts it as stored only when the reply repeats its digest. The gate is
// passed before the request and again after it, with no lock held in between.
Result<void> upload(Inner& inner, const Config& config, std::uint64_t generation,
                    const std::string& bytes_out, const std::string& digest,
                    const std::string& expected, const std::string& own_id) {
  { const StateLock check = TRY(gate(inner, generation)); }
  std::optional<Answer> answer = inner.round_client().send(
      {"PUT", url(config, "snapshot"), token(config), bytes_out, expected}, kUploadLimit);
  if (!answer.has_value()) {
    return Error("Online upload onderbroken; lokale bibliotheek behouden");
  }
  const std::string reply_text = TRY(bytes(std::move(*answer), kUploadLimit));
  const Result<bj::value> reply = morvel_base::json::parse(reply_text, kUploadLimit);
  if (!reply.has_value()) {
    return Error("Online bevestiging is ongeldig");
  }
  const bj::object* object = reply->if_object();
  const bj::value* hash = object != nullptr ? object->if_contains("hash") : nullptr;
  if (hash == nullptr || !hash->is_string() || hash->get_string() != digest) {
    return Error("Online opslag heeft de upload niet bevestigd");
  }
  StateLock locked = TRY(gate(inner, generation));
  // Our own upload counts as imported. When the next manifest lists this digest as our current
  // snapshot, download_device skips it instead of fetching back what was just sent.
  locked->last_imported[own_id] = digest;
  return {};
}

}  // namespace

// Sorts the result in two kinds of failure: a text when the request or its answer failed, which
// may pass, and Unusable when the content itself is wrong, which the caller remembers by its hash.
Fetched fetch(const Inner& inner, const Config& config, const std::string& device_id,
              const Snapshot& snapshot) {
  std::optional<Answer> answer =
      inner.round_client().send({"GET", url(config, "snapshots/" + device_id + "/" + snapshot.hash),
                                 token(config), std::nullopt, std::nullopt},
                                kSnapshotLimit);
  if (!answer.has_value()) {
    return {std::string(kUnreachable)};
  }
  Result<std::string> body = bytes(std::move(*answer), kSnapshotLimit);
  if (!body.has_value()) {
    return {std::move(body).error()};
  }
  // The size is compared first, as it costs nothing; the digest then covers the exact bytes,
  // before any of them is parsed.
  if (body->size() != snapshot.size || sha(*body) != snapshot.hash) {
    return {Unusable{}};
  }
  Result<bj::value> json = morvel_base::json::parse(*body, kSnapshotLimit);
  if (!json.has_value()) {
    return {Unusable{}};
  }
  // The store takes the parsed values over instead of copying them.
  Result<sync::Store> store = sync::Store::from_json(std::move(*json));
  if (!store.has_value()) {
    return {Unusable{}};
  }
  // A store that reads well can still fail this check. Passing it gives the CheckedTransfer that
  // import hands to the controller.
  Result<morvel_show_core::CheckedTransfer> checked =
      morvel_show_core::CheckedTransfer::check(std::move(*store));
  if (!checked.has_value()) {
    return {Unusable{}};
  }
  return {CheckedStore{std::move(*checked)}};
}

Result<void> round(Inner& inner, const Config& config, std::uint64_t generation) {
  bj::value identity;
  {
    // Both locks are needed in this order, but the move at the end of the block gives up the state
    // lock before the controller's.
    StateLock locked = TRY(gate(inner, generation));
    auto controller = TRY(inner.controller->lock(kRestart));
    identity = controller->device_identity();
    { StateLock released = std::move(locked); }
  }
  // An identity without a usable name sends no record, and the round continues without
  // registering.
  if (const std::optional<std::string> record = device_record(identity)) {
    TRY(register_device(inner, config, *record));
  }
  const Manifest manifest = TRY(read_online_manifest(inner, config));

  Downloads downloads;
  // A failed pairing step becomes a warning, so the library is still brought up to date.
  if (const Result<void> paired = pairing_round(inner, config, generation); !paired.has_value()) {
    downloads.warnings = "Lokale koppeling volgt later: " + paired.error();
  }
  // The clock starts after the pairing step, so the time spent there does not count towards the
  // budget.
  const auto budget_start = morvel_base::clock::monotonic_now();
  for (const Device& device : manifest.devices) {
    // Checked between devices only: one begun at 39 seconds is finished even if that takes longer
    // than 40. Imports made before this failure stay recorded, so the next round skips them and
    // gets further down the list.
    if (morvel_base::clock::monotonic_now() - budget_start > kDownloadBudget) {
      return Error("Online bijwerken duurt te lang; de app gaat later verder.");
    }
    TRY(download_device(inner, config, generation, manifest, device, downloads));
  }
  // An answer of false, for a try too recent or a 404, is no failure and adds no warning.
  if (const Result<bool> agenda = refresh_agenda(inner, config, generation, false);
      !agenda.has_value()) {
    if (!downloads.warnings.empty()) {
      downloads.warnings += ' ';
    }
    downloads.warnings += "Agenda bijwerken mislukt: " + agenda.error();
  }
  const Device* own = find_device(manifest, manifest.device_id);
  {
    StateLock locked = TRY(gate(inner, generation));
    // Stored before the returns below, so the warnings are kept even when the round fails after
    // this point. A round without warnings clears those of the one before.
    locked->warning = downloads.warnings;
    locked->name = own != nullptr ? own->name : std::string();
  }
  // Ends the round before anything is uploaded, so the online snapshots of this device are left as
  // they are.
  if (downloads.own_unusable) {
    return Error(
        "Eigen online momentopname is onbruikbaar. Maak een nieuwe apparaatcode; de vorige "
        "goede kopie blijft behouden.");
  }
  // Exported after the downloads, so the digest below also reflects what the imports merged in.
  const std::string encoded = TRY(export_store(inner, generation));
  if (own == nullptr) {
    return Error("Eigen apparaat ontbreekt");
  }
  // The word "none" stands for no current snapshot. It has 4 characters where a valid hash has 64,
  // so the first upload is not mistaken for an unchanged library.
  const std::string expected = own->current.has_value() ? own->current->hash : "none";
  const std::string digest = sha(encoded);
  // The online copy already has exactly these bytes, so there is nothing to send. Because the
  // export is canonical, an unchanged library ends here round after round.
  if (digest == expected) {
    return {};
  }
  return upload(inner, config, generation, encoded, digest, expected, manifest.device_id);
}

}  // namespace morvel_cloud
