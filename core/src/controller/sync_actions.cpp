// Conflict listing and resolution, and the library exchange actions: the whole store leaves
// the library as a value or text, and a received store is merged, joined and saved.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/src/json.h"
#include "core/src/body.h"
#include "core/src/conflicts.h"
#include "core/src/controller.h"
#include "core/src/controller/kept_library_text.h"
#include "core/src/domain.h"
#include "core/src/sync.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

constexpr std::string_view kBadPackage = "Synchronisatiepakket ongeldig";
constexpr std::string_view kNoText = "Synchronisatietekst ontbreekt";
constexpr std::string_view kTextTooLarge = "Synchronisatiepakket is te groot";
constexpr std::string_view kBadChoice = "Kies een versie en lees zo nodig de versies opnieuw";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The largest "text" of "sync/import_text": 6 MiB, byte order mark included.
constexpr std::size_t kMaxImportText = 6 * 1024 * 1024;

// Edit clocks no honest device writes: a counter from 2^63 on, or a time from the year
// 10000 on. One such stamp would sit above every later edit clock of the library, and the
// next edit on any device would find the clock full, with nothing that could lower it again.
constexpr std::uint64_t kFirstForgedCounter = std::uint64_t{1} << 63;
constexpr std::uint64_t kFirstForgedMillis = 253'402'300'800'000;

bool automatic_stamp(std::string_view stamp) {
  return stamp.starts_with(sync::kLatestMergePrefix) || stamp == sync::kIdenticalMerge;
}

// True when no ordinary revision of `store` carries an edit clock no honest device writes.
bool plausible_clocks(const sync::Store& store) {
  for (const auto& [key, item] : store.revisions()) {
    for (const auto& [id, revision] : item) {
      if (automatic_stamp(revision.actor)) {
        continue;
      }
      const std::optional<sync::EditClock> clock = sync::edit_clock(revision.actor);
      if (clock.has_value() &&
          (clock->counter >= kFirstForgedCounter || clock->millis >= kFirstForgedMillis)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

Result<bj::value> Controller::conflict_versions(const bj::value& body) const {
  return conflicts::versions(data_, body);
}

Result<bj::value> Controller::resolve_conflict(const bj::value& body) {
  Result<conflicts::Request> request = conflicts::Request::from_json(body);
  if (!request.has_value()) {
    return Error(kBadChoice);
  }
  TRY(change([&](Data& data) { return conflicts::resolve(data, *request); }));
  return state();
}

Result<bj::value> Controller::sync_export(const bj::value&) { return data_.store.to_json(); }

Result<bj::value> Controller::sync_export_text(const bj::value&) {
  // A store record always serialises, so "Bibliotheek kon niet worden geëxporteerd" has no
  // path to it here.
  return bj::value(bj::string(store_text()));
}

std::string Controller::store_text() const {
  std::string text;
  kept_library_text(state_cache_).append_store(text, data_.store);
  return text;
}

std::optional<std::string> Controller::unheld_store_items(std::string_view received) const {
  return kept_library_text(state_cache_).unheld_items(received, data_.store);
}

Result<std::pair<std::size_t, std::size_t>> Controller::merge_received(const sync::Store& received,
                                                                       bool checked,
                                                                       bool* not_written) {
  if (!plausible_clocks(received)) {
    return Error(kBadPackage);
  }
  if (!checked) {
    TRY(validate_domain(received));
  }
  std::size_t added = 0;
  std::size_t joined = 0;
  const auto merge = [&](Data& data, sync::Store::Additions& additions) -> Result<void> {
    added = TRY(data.store.merge(received, &additions));
    joined = TRY(data.store.join_latest(&additions));
    return {};
  };
  TRY(change_by_additions(merge, not_written));
  return std::pair{added, joined};
}

Result<void> Controller::import_store(const CheckedTransfer& received, ImportFailure* failure) {
  bool not_written = false;
  const auto merged = merge_received(received.store(), true, &not_written);
  if (!merged.has_value()) {
    if (failure != nullptr) {
      *failure = not_written ? ImportFailure::NotWritten : ImportFailure::Refused;
    }
    return Error(merged.error());
  }
  return {};
}

Result<bj::value> Controller::sync_import(const bj::value& body) {
  Result<sync::Store> read = sync::Store::copied_from_json(body::member(body, "store"));
  if (!read.has_value()) {
    return Error(kBadPackage);
  }
  const auto [added, joined] = TRY(merge_received(*read, false));
  bj::value snapshot = state();
  bj::object answer(snapshot.storage());
  answer["added"] = static_cast<std::uint64_t>(added);
  answer["latest_joined"] = static_cast<std::uint64_t>(joined);
  answer["state"] = std::move(snapshot);
  return bj::value(std::move(answer));
}

Result<bj::value> Controller::sync_import_text(const bj::value& body) {
  const bj::string* given = body::member(body, "text").if_string();
  if (given == nullptr) {
    return Error(kNoText);
  }
  std::string_view text(*given);
  if (text.size() > kMaxImportText) {
    return Error(kTextTooLarge);
  }
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  Result<bj::value> parsed = morvel_base::json::parse(text, kMaxImportText);
  if (!parsed.has_value()) {
    return Error(kBadPackage);
  }
  Result<sync::Store> store = sync::Store::from_json(std::move(parsed).value());
  if (!store.has_value()) {
    return Error(kBadPackage);
  }
  bj::object inner;
  inner["store"] = store->to_json();
  return api("sync/import", bj::value(std::move(inner)));
}

}  // namespace morvel_show_core
