// Opening, checking and saving the library file, and the change pattern with its rollback
// that every changing action follows.
#include <cassert>
#include <set>
#include <utility>

#include "base/src/files.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/controller/kept_library_text.h"
#include "core/src/domain.h"

namespace morvel_show_core {
namespace {

using morvel_base::Error;
namespace files = morvel_base::files;

constexpr std::string_view kTooLarge = "Bibliotheek is te groot";
constexpr std::string_view kDamaged = "Bibliotheek beschadigd; origineel bewaard";
constexpr std::size_t kMaxRehearsals = 32;
constexpr std::size_t kMaxProvenance = 160;

Result<void> check_data(const Data& data) {
  if (data.cue_binding.has_value()) {
    TRY(data.cue_binding->validate());
  }
  TRY(validate_domain(data.store));  // The store's own check first.
  TRY(data.scopes.validate());
  if (data.agenda_feed_url.has_value()) {
    TRY(agenda::validate_feed(*data.agenda_feed_url));
  }
  if (data.agenda_refreshed_at.has_value() &&
      !agenda::read_date_time(*data.agenda_refreshed_at).has_value()) {
    return Error("Agendaversie ongeldig");
  }
  if (data.online_agenda.has_value()) {
    TRY(data.online_agenda->validate());
  }
  TRY(data.trigger_settings.validate());
  TRY(data.device_controls.validate());
  TRY(data.identity.validate());
  if (data.profile_provenance.has_value() &&
      !valid_text(*data.profile_provenance, 1, kMaxProvenance)) {
    return Error("Profielherkomst ongeldig");
  }
  // Every revision this device writes is stamped with its actor id, so an id the store
  // would refuse must not pass here, or every later edit would fail.
  if (!morvel_base::uuid::is_uuid(data.actor) || !sync::valid_identifier(data.actor)) {
    return Error("Apparaatidentiteit ongeldig");
  }
  if (data.rehearsals.size() > kMaxRehearsals) {
    return Error("MIDI-proefhistorie is te groot");
  }
  std::set<std::string_view> request_ids;
  for (const simulation::Rehearsal& rehearsal : data.rehearsals) {
    TRY(rehearsal.validate());
    if (!request_ids.insert(rehearsal.request_id).second) {
      return Error("Dubbele MIDI-proefidentiteit");
    }
  }
  return {};
}

}  // namespace

Controller::Controller(std::filesystem::path library_file, Data data, Persistence persistence)
    : data_(std::move(data)), path_(std::move(library_file)), persistence_(persistence) {
  runtime_.position_session = morvel_base::uuid::new_v4();
  runtime_.recorder_session = morvel_base::uuid::new_v4();
}

Result<Controller> Controller::create(const std::filesystem::path& library_file) {
  // A save that was killed leaves its temporary file; no later run needs it.
  files::remove_stale_temporaries(library_file);
  const Result<std::optional<std::string>> read =
      files::read_file_if_exists(library_file, kMaxLibraryFile);
  if (!read.has_value()) {
    if (read.error() == files::kTooLarge) {
      return Error(kTooLarge);
    }
    return Error(read.error());
  }
  if (!read->has_value()) {
    return from_data(library_file, fresh_data(), Persistence::Saved);
  }
  Result<Data> data = Data::from_text(**read);
  if (!data.has_value()) {
    return Error(kDamaged);
  }
  return from_data(library_file, std::move(data).value(), Persistence::Saved);
}

Data Controller::fresh_data() {
  Data data;
  data.actor = morvel_base::uuid::new_v4();
  return data;
}

Result<Controller> Controller::from_data(std::filesystem::path library_file, Data data,
                                         Persistence persistence) {
  TRY(check_data(data));
  std::size_t joined = TRY(data.store.join_latest());
  joined += TRY(data.scopes.store.join_latest());
  Controller controller(std::move(library_file), std::move(data), persistence);
  if (joined > 0) {
    TRY(controller.save());
  }
  return controller;
}

namespace {

// The text every save writes, over 8 MiB refused.
Result<std::string_view> checked_text(std::string_view text) {
  if (text.size() > kMaxLibraryFile) {
    return Error(kTooLarge);
  }
  return text;
}

}  // namespace

Result<std::string> Controller::private_snapshot_text() const {
  return std::string(TRY(checked_text(kept_library_text(state_cache_).write(data_))));
}

Result<void> Controller::save(bool* not_written) const {
  const std::string_view text = TRY(checked_text(kept_library_text(state_cache_).write(data_)));
  if (persistence_ == Persistence::Private) {
    return {};
  }
  Result<void> written = [&]() -> Result<void> {
    const std::filesystem::path folder = path_.parent_path();
    if (folder.empty()) {
      return Error("Opslagmap ontbreekt");
    }
    TRY(files::make_private_folders(folder));
    return files::write_atomically(path_, text, files::Privacy::Private);
  }();
  if (!written.has_value() && not_written != nullptr) {
    *not_written = true;
  }
  return written;
}

Result<void> Controller::change(const std::function<Result<void>(Data&)>& change) {
  Data rollback = data_;
  Result<void> changed = change(data_);
  if (changed.has_value()) {
    changed = save();
  }
  if (!changed.has_value()) {
    data_ = std::move(rollback);
  }
  return changed;
}

Result<void> Controller::change_item(std::string_view key,
                                     const std::function<Result<void>(Data&)>& change) {
  // Every field but the library store, copied with the store moved aside for the moment, and
  // the one item the change may touch. A whole copy would copy every revision of the library
  // at every edit, though revisions never change.
  sync::Store::ItemCheckpoint item = data_.store.checkpoint(key);
  sync::Store library = std::move(data_.store);
  data_.store = sync::Store::create(std::string());
  Data rollback = data_;
  data_.store = std::move(library);
  [[maybe_unused]] const std::size_t revisions_before = data_.store.revision_count();

  Result<void> changed = change(data_);
  assert(data_.store.revision_count() <= revisions_before + 1);  // One edit of one item.
  if (changed.has_value()) {
    changed = save();
  }
  if (!changed.has_value()) {
    rollback.store = std::move(data_.store);
    rollback.store.restore(std::move(item));
    data_ = std::move(rollback);
  }
  return changed;
}

Result<void> Controller::change_by_additions(
    const std::function<Result<void>(Data&, sync::Store::Additions&)>& change, bool* not_written) {
  sync::Store library = std::move(data_.store);
  data_.store = sync::Store::create(std::string());
  Data rollback = data_;
  data_.store = std::move(library);
  sync::Store::Additions additions;
  Result<void> changed = change(data_, additions);
  if (changed.has_value()) {
    changed = save(not_written);
  }
  if (!changed.has_value()) {
    rollback.store = std::move(data_.store);
    rollback.store.take_back(additions);
    data_ = std::move(rollback);
  }
  return changed;
}

}  // namespace morvel_show_core
