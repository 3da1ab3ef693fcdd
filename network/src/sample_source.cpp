/*
 * Keeps one accepted choice in memory and on disk, and decides whether an offered one replaces it.
 * Text from a file passes read_choice(), which checks size, JSON, fields and rules in that order
 * and reports the first that fails. An offer goes through update(): validation, comparison with
 * the held choice, save(), and only then the change in memory. Two marks, problem_ and
 * main_unusable_, stand for files that could not be used; save() has those moved away before it
 * writes.
 */
#include "network/src/sample_source.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

#include "base/src/damaged_file.h"
#include "base/src/file_parts.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"

namespace morvel_network::sample_source {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr std::string_view kInvalid = "Ongeldige samplekeuze van de leider";
constexpr std::string_view kUnreadable = "Samplekeuze niet leesbaar";
constexpr std::string_view kTooLarge = "Samplekeuze te groot";
constexpr std::string_view kDamaged = "Samplekeuze beschadigd";
constexpr std::string_view kNotSaved = "Samplekeuze niet opgeslagen";
constexpr std::string_view kNotSavedKept = "Samplekeuze niet opgeslagen; vorige keuze behouden";
constexpr std::string_view kNotKept = "Oude samplekeuze kon niet worden bewaard";
// 2^53 - 1: up to here a double holds every whole number exactly, so a JSON reader that uses
// doubles gets the same revision.
constexpr std::uint64_t kMaxNumber = 9'007'199'254'740'991;
constexpr std::size_t kMaxScope = 100;
constexpr std::size_t kMaxName = 40;

// The order matters: from_json() asks for the fields by their index here, from 0 for "version" to
// 5 for "name".
constexpr std::string_view kChoiceFields[] = {"version",  "scope", "leader",
                                              "revision", "route", "name"};

bool scope_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == ':' || c == '_';
}

// One file of the store, read and checked.
Result<Choice> read_choice(const fs::path& path) {
  const Result<std::string> text = morvel_base::files::read_file(path, kMaxFile);
  if (!text.has_value()) {
    return Error(text.error() == morvel_base::files::kTooLarge ? kTooLarge : kUnreadable);
  }
  const Result<bj::value> json = morvel_base::json::parse(*text, kMaxFile);
  if (!json.has_value()) {
    return Error(kDamaged);
  }
  Result<Choice> choice = Choice::from_json(*json);
  if (!choice.has_value()) {
    return Error(kDamaged);
  }
  if (!choice->validate().has_value()) {
    return Error(kInvalid);
  }
  return choice;
}

// Whether something is at `path`, links followed. A status that cannot be had counts as nothing
// there, and load() then goes on to the previous file or an empty store.
bool has_metadata(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

}  // namespace

Result<void> Choice::validate() const {
  const bool scope_ok = !scope.empty() && scope.size() <= kMaxScope &&
                        std::all_of(scope.begin(), scope.end(), scope_character);
  // is_utf8() stands first, so the scalars are counted only in valid text. The limit is in Unicode
  // scalars, not bytes: 40 four-byte characters make 160 bytes and pass.
  const bool name_ok = morvel_base::text::is_utf8(name) && !name.empty() &&
                       morvel_base::text::scalar_count(name) <= kMaxName &&
                       !morvel_base::text::has_control(name);
  const bool route_ok = route == "device" || route == "midi" || route == "usb";
  // A default-made Choice fails here, since its revision is 0 and its route is empty.
  if (version != 1 || !scope_ok || !leader.validate().has_value() || revision < 1 ||
      revision > kMaxNumber || !route_ok || !name_ok) {
    return Error(kInvalid);
  }
  return {};
}

bj::value Choice::to_json() const {
  bj::object out;
  out.emplace("version", version);
  out.emplace("scope", scope);
  out.emplace("leader", leader.to_json());
  out.emplace("revision", revision);
  out.emplace("route", route);
  out.emplace("name", name);
  return out;
}

// Checks the shape, not the rules: a revision of 0 or an unknown route gets through, which is why
// read_choice() calls validate() on the result.
Result<Choice> Choice::from_json(const bj::value& json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kChoiceFields, {}));
  Choice out;
  out.version = TRY(fields.integer<std::uint8_t>(0));
  out.scope = TRY(fields.text(1));
  const bj::value* leader = TRY(fields.value(2));
  if (!leader->is_object()) {
    return Error("Geen JSON-object");
  }
  out.leader = TRY(Leader::from_json(*leader));
  out.revision = TRY(fields.integer<std::uint64_t>(3));
  out.route = TRY(fields.text(4));
  out.name = TRY(fields.text(5));
  return out;
}

Result<Store> Store::load(fs::path path) {
  const fs::path previous = fs::path(path).replace_extension("previous");
  if (has_metadata(path)) {
    Result<Choice> main = read_choice(path);
    if (main.has_value()) {
      return Store(std::move(path), std::move(main).value());
    }
    // The main file's own error is dropped here; if the previous file fails as well, TRY returns
    // that file's error.
    Choice kept = TRY(read_choice(previous));
    Store store(std::move(path), std::move(kept));
    store.main_unusable_ = true;
    return store;
  }
  if (has_metadata(previous)) {
    Choice kept = TRY(read_choice(previous));
    return Store(std::move(path), std::move(kept));
  }
  return Store(std::move(path), std::nullopt);
}

Store Store::damaged(fs::path path, std::string problem) {
  Store store(std::move(path), std::nullopt);
  store.problem_ = std::move(problem);
  return store;
}

Result<void> Store::set_aside_damaged() {
  // A store that merely passed over its main file has no problem_ and is left alone here; save()
  // moves that file.
  if (!problem_.has_value()) {
    return {};
  }
  return set_aside_unusable();
}

// A damaged store's two files, or a main file that was passed over for the previous one, move
// out of the way, so that the next save neither writes over them nor keeps them as "previous".
Result<void> Store::set_aside_unusable() {
  if (problem_.has_value() || main_unusable_) {
    if (!morvel_base::damaged_file::set_aside(path_).has_value()) {
      return Error(kNotKept);
    }
    // Cleared as soon as the file is away: if save() fails further on, this mark does not send the
    // next try after a file that has gone.
    main_unusable_ = false;
  }
  if (problem_.has_value()) {
    const fs::path previous = fs::path(path_).replace_extension("previous");
    if (!morvel_base::damaged_file::set_aside(previous).has_value()) {
      return Error(kNotKept);
    }
    // Reset only once both files have moved; a failure above returns before this, so the store
    // still counts as damaged.
    problem_.reset();
  }
  return {};
}

Result<bool> Store::update(Choice offered) {
  if (!offered.validate().has_value()) {
    return Error(kInvalid);
  }
  // An offer for another scope skips the comparison and is adopted whatever its leadership or
  // revision.
  if (choice_.has_value() && choice_->scope == offered.scope) {
    // Of one leadership the later revision wins; otherwise the newer leadership.
    const bool older = choice_->leader.newer_than(offered.leader);
    const bool same = !older && !offered.leader.newer_than(choice_->leader);
    // `same` means that neither leadership is newer. With revision 5 held, an offered 5 is refused
    // and a 6 adopted; under a newer leadership even revision 1 replaces it.
    if (older || (same && offered.revision <= choice_->revision)) {
      return false;
    }
  }
  // Saving comes before the change in memory: when it fails, TRY returns here and choice_ still
  // holds the old choice.
  TRY(save(offered));
  choice_ = std::move(offered);
  return true;
}

Result<void> Store::save(const Choice& choice) {
  TRY(set_aside_unusable());
  const std::string text = morvel_base::json::record_text(choice.to_json());
  const fs::path previous = fs::path(path_).replace_extension("previous");
  std::error_code error;
  if (path_.has_parent_path()) {
    fs::create_directories(path_.parent_path(), error);
    if (error) {
      return Error(kNotSaved);
    }
  }
  // What saves killed before their rename left behind; a live save's file is locked.
  const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  // For "peer-sample-source.json" this is ".peer-sample-source.", to which the temporary's name
  // adds a fresh UUID and ".tmp". The temporary lies in the stored file's own folder, so moving it
  // into place does not cross file systems.
  const std::string prefix = "." + path_.stem().string() + ".";
  morvel_base::files::remove_stale_temporaries(folder, prefix, ".tmp");
  const std::optional<morvel_base::files::KeepingPreviousFailure> failure =
      morvel_base::files::replace_keeping_previous(
          path_, previous, folder / (prefix + morvel_base::uuid::new_v4() + ".tmp"), text,
          morvel_base::files::Privacy::Private);
  if (!failure.has_value()) {
    return {};
  }
  // Only a failure in the Replace step has its own sentence; one in another step reads the same as
  // a folder that could not be created.
  return Error(failure->step == morvel_base::files::KeepingPreviousFailure::Step::Replace
                   ? kNotSavedKept
                   : kNotSaved);
}

}  // namespace morvel_network::sample_source
