/*
 * Decides whether the values in a library store are readable, valid records filed under their own
 * ids. validate_domain passes check_value to the store; it picks the record type from the key's
 * prefix, and for most kinds check_record then does the reading, checking and comparing.
 * validate_transfer puts the store's own check in front, and CheckedTransfer::check wraps a store
 * only after both have passed.
 */
#include "core/src/domain.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/uuid.h"
#include "core/src/agenda.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/scopes.h"
#include "core/src/source_layout.h"
#include "core/src/validation.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_base::Result;

// One kind of library item: read the value, check the record, compare the key.
template <typename Record, typename Check>
Result<void> check_record(std::string_view key, std::string_view prefix, const bj::value& value,
                          std::string_view unreadable, std::string_view other_id, Check check) {
  // The reader's own description is dropped in favour of `unreadable`, while a failure of `check`
  // passes through with its own sentence.
  const Result<Record> record = Record::from_json(value);
  if (!record.has_value()) {
    return Error(unreadable);
  }
  TRY(check(*record));
  // The caller has already matched `prefix`, so substr stays within the key. The rest must equal
  // the record's id byte for byte, otherwise one record could be filed under another's key.
  if (key.substr(prefix.size()) != record->id) {
    return Error(other_id);
  }
  return {};
}

// The first matching prefix decides. A new kind of item needs a branch here, or every store that
// holds one is refused by the last line.
Result<void> check_value(std::string_view key, const bj::value& value) {
  if (key.starts_with(kSongPrefix)) {
    return check_record<Song>(key, kSongPrefix, value, "Nummergegevens ongeldig",
                              "Nummeridentiteit wijkt af", validate_song);
  }
  if (key.starts_with(kSetPrefix)) {
    return check_record<Setlist>(key, kSetPrefix, value, "Diredadigegevens ongeldig",
                                 "Diredadigegevens ongeldig", validate_set);
  }
  if (key.starts_with(midi::kPresetKeyPrefix)) {
    return check_record<midi::Preset>(key, midi::kPresetKeyPrefix, value, "Presetgegevens ongeldig",
                                      "Presetidentiteit wijkt af",
                                      [](const midi::Preset& preset) -> Result<void> {
                                        TRY(preset.validate());
                                        // An extra rule on top of the preset's own check: the id
                                        // must be a UUID. It answers with the same sentence as an
                                        // id that differs from the key.
                                        if (!morvel_base::uuid::is_uuid(preset.id)) {
                                          return Error("Presetidentiteit wijkt af");
                                        }
                                        return {};
                                      });
  }
  if (key.starts_with(midi::kDeviceKeyPrefix)) {
    return check_record<midi::Device>(key, midi::kDeviceKeyPrefix, value, "MIDI-apparaat ongeldig",
                                      "Apparaatidentiteit wijkt af",
                                      [](const midi::Device& device) { return device.validate(); });
  }
  if (key.starts_with(agenda::kItemPrefix)) {
    return check_record<agenda::Event>(key, agenda::kItemPrefix, value, "Agenda-afspraak ongeldig",
                                       "Afspraakidentiteit wijkt af",
                                       [](const agenda::Event& event) { return event.validate(); });
  }
  if (key.starts_with(kSourceLayoutPrefix)) {
    return check_record<SourceLayout>(key, kSourceLayoutPrefix, value, "Bronlayout ongeldig",
                                      "Bronlayout-identiteit wijkt af",
                                      [](const SourceLayout& layout) { return layout.validate(); });
  }
  // These two kinds skip check_record and hand over the whole key, so the scopes code can tell
  // them apart by prefix and answers with its own sentences.
  if (key.starts_with(scopes::kProjectPrefix) || key.starts_with(scopes::kProjectLayerPrefix)) {
    return scopes::validate_record(key, value, true);
  }
  return Error("Onbekend bibliotheekitem");
}

}  // namespace

Result<void> validate_domain(const sync::Store& store) {
  // In the same pass over the cores as the store's own check, which answers first.
  return store.validate_values(check_value);
}

Result<void> validate_transfer(const sync::Store& store) {
  // Runs first, so a fault in the store itself is reported before any fault in a record.
  TRY(store.validate());
  return validate_domain(store);
}

// Takes the store by value and moves that same object into the result, so the caller cannot alter
// it between the check and the wrapping. On failure it is discarded and only the error returns.
Result<CheckedTransfer> CheckedTransfer::check(sync::Store store) {
  TRY(validate_transfer(store));
  return CheckedTransfer(std::move(store));
}

}  // namespace morvel_show_core
