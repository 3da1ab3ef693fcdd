// The library root record `Data`: everything a device keeps about the band library and its
// own show state, stored as one compact JSON document, library.json. A plain value: copying
// it copies everything; a changing operation keeps such a copy, or one of just the parts it
// can change (Controller::change_item), as its rollback copy.
//
//   Data data = TRY(Data::from_text(file_text));    // Callers answer their own sentence.
//   const std::string text = data.to_text();        // Exactly what is saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "core/src/agenda.h"
#include "core/src/cue_ownership.h"
#include "core/src/device_controls.h"
#include "core/src/device_identity.h"
#include "core/src/scopes.h"
#include "core/src/simulation.h"
#include "core/src/sync.h"
#include "core/src/trigger_settings.h"

namespace morvel_show_core {

using morvel_base::Result;

// The library id of every fresh store: the same on every device and in every build, so the
// stores of any two fresh devices can merge.
inline constexpr std::string_view kFreshLibraryId = "bandje";

struct Data {
  morvel_show_core::device_identity::Identity identity;
  morvel_show_core::scopes::Local scopes = morvel_show_core::scopes::Local::default_();
  std::optional<cue_ownership::Binding> cue_binding;  // Key left out when none.
  std::optional<bool> local_title_link;               // Key left out when none.
  std::string actor;  // This device's actor id in the store; a UUID text kept as written.
  sync::Store store = sync::Store::create(std::string(kFreshLibraryId));
  std::optional<std::string> current;     // Id of the current song.
  std::optional<std::string> active_set;  // Id of the active setlist.
  std::vector<simulation::Rehearsal> rehearsals;
  std::optional<std::uint64_t> current_index;  // Position of the current song.
  trigger::Settings trigger_settings = trigger::Settings::default_();
  morvel_show_core::device_controls::Controls device_controls;
  std::optional<std::string> profile_provenance;
  std::optional<std::string> agenda_feed_url;
  std::optional<std::string> agenda_refreshed_at;  // An RFC 3339 date-time.
  std::optional<agenda::Cache> online_agenda;      // Key left out when none.

  // Compact JSON, keys in declaration order; "cue_binding", "local_title_link" and
  // "online_agenda" are left out when they have no value, the other optionals are null.
  std::string to_text() const;

  // Reads one JSON object (white space around it allowed). Keys may come in any order; an
  // unknown key is skipped and dropped. Refuses a repeated key, a wrong JSON type, null for
  // a field that is not optional, a negative or fractional "current_index", and a missing
  // "actor" or "store"; the other missing keys take their defaults. Does not validate.
  // `text` must already be within the file's size limit. Failures are neutral descriptions;
  // the caller answers its own sentence.
  static Result<Data> from_text(std::string_view text);
};

}  // namespace morvel_show_core
