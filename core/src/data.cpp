#include "core/src/data.h"

#include <utility>

#include "base/src/json.h"
#include "base/src/record.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr std::string_view kFields[] = {"identity",
                                        "scopes",
                                        "cue_binding",
                                        "local_title_link",
                                        "actor",
                                        "store",
                                        "current",
                                        "active_set",
                                        "rehearsals",
                                        "current_index",
                                        "trigger_settings",
                                        "device_controls",
                                        "profile_provenance",
                                        "agenda_feed_url",
                                        "agenda_refreshed_at",
                                        "online_agenda"};

enum Field : std::size_t {
  kIdentity,
  kScopes,
  kCueBinding,
  kLocalTitleLink,
  kActor,
  kStore,
  kCurrent,
  kActiveSet,
  kRehearsals,
  kCurrentIndex,
  kTriggerSettings,
  kDeviceControls,
  kProfileProvenance,
  kAgendaFeedUrl,
  kAgendaRefreshedAt,
  kOnlineAgenda,
};

class Writer {
 public:
  void member(std::string_view key, const bj::value& value) {
    open(key);
    json::append_record(out_, value);
  }
  void raw(std::string_view key, std::string_view text) {
    open(key);
    out_ += text;
  }
  void text(std::string_view key, std::string_view text) {
    open(key);
    json::append_string(out_, text);
  }
  void optional_text(std::string_view key, const std::optional<std::string>& text) {
    open(key);
    if (text.has_value()) {
      json::append_string(out_, *text);
    } else {
      out_ += "null";
    }
  }
  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void open(std::string_view key) {
    out_ += out_.empty() ? '{' : ',';
    json::append_string(out_, key);
    out_ += ':';
  }
  std::string out_;
};

// A field that may be missing but never null: the reader runs on its value, or the default
// stays in place.
template <typename Record>
Result<void> read_required_if_present(const record::Fields& fields, std::size_t index,
                                      Record& target) {
  const bj::value* found = fields.find(index);
  if (found == nullptr) {
    return {};
  }
  if (found->is_null()) {
    return Error("Het veld \"" + std::string(fields.name(index)) + "\" mag niet leeg zijn.");
  }
  target = TRY(Record::from_json(*found));
  return {};
}

template <typename Record>
Result<void> read_optional(const record::Fields& fields, std::size_t index,
                           std::optional<Record>& target) {
  if (!fields.absent(index)) {
    target = TRY(Record::from_json(*fields.find(index)));
  }
  return {};
}

}  // namespace

std::string Data::to_text() const {
  Writer writer;
  writer.member("identity", identity.to_json());
  writer.member("scopes", scopes.to_json());
  if (cue_binding.has_value()) {
    writer.member("cue_binding", cue_binding->to_json());
  }
  if (local_title_link.has_value()) {
    writer.member("local_title_link", bj::value(*local_title_link));
  }
  writer.text("actor", actor);
  writer.raw("store", store.to_text());
  writer.optional_text("current", current);
  writer.optional_text("active_set", active_set);
  bj::array rehearsal_list;
  for (const simulation::Rehearsal& rehearsal : rehearsals) {
    rehearsal_list.push_back(rehearsal.to_json());
  }
  writer.member("rehearsals", rehearsal_list);
  writer.member("current_index",
                current_index.has_value() ? bj::value(*current_index) : bj::value(nullptr));
  writer.member("trigger_settings", trigger_settings.to_json());
  writer.member("device_controls", device_controls.to_json());
  writer.optional_text("profile_provenance", profile_provenance);
  writer.optional_text("agenda_feed_url", agenda_feed_url);
  writer.optional_text("agenda_refreshed_at", agenda_refreshed_at);
  if (online_agenda.has_value()) {
    writer.member("online_agenda", online_agenda->to_json());
  }
  return std::move(writer).finish();
}

Result<Data> Data::from_text(std::string_view text) {
  // Nearly all of the tree is the store's revision values, which the store keeps: in a
  // document arena they are built cheaply and kept as they are, and what the record drops
  // costs nothing to free.
  bj::value json = TRY(json::parse_document(text, text.size()));
  if (!json.is_object()) {
    return Error("De bibliotheek is geen JSON-object.");
  }
  const record::Fields fields =
      TRY(record::Fields::read(json, kFields, {record::UnknownKeys::Skip}));
  Data data;
  TRY(read_required_if_present(fields, kIdentity, data.identity));
  TRY(read_required_if_present(fields, kScopes, data.scopes));
  TRY(read_optional(fields, kCueBinding, data.cue_binding));
  data.local_title_link = TRY(fields.optional_boolean(kLocalTitleLink));
  data.actor = TRY(fields.text(kActor));
  if (fields.absent(kStore)) {
    return Error("Het veld \"store\" ontbreekt.");
  }
  // The store is by far the largest member: move its values instead of copying them.
  data.store = TRY(sync::Store::from_json(fields.take(kStore, json)));
  data.current = TRY(fields.optional_text(kCurrent));
  data.active_set = TRY(fields.optional_text(kActiveSet));
  if (const bj::value* found = fields.find(kRehearsals)) {
    const bj::array* list = found->if_array();
    if (list == nullptr) {
      return Error("Het veld \"rehearsals\" heeft een ongeldige waarde.");
    }
    for (const bj::value& rehearsal : *list) {
      simulation::Rehearsal read = TRY(simulation::Rehearsal::from_json(rehearsal));
      data.rehearsals.push_back(std::move(read));
    }
  }
  data.current_index = TRY(fields.optional_integer<std::uint64_t>(kCurrentIndex));
  TRY(read_required_if_present(fields, kTriggerSettings, data.trigger_settings));
  TRY(read_required_if_present(fields, kDeviceControls, data.device_controls));
  data.profile_provenance = TRY(fields.optional_text(kProfileProvenance));
  data.agenda_feed_url = TRY(fields.optional_text(kAgendaFeedUrl));
  data.agenda_refreshed_at = TRY(fields.optional_text(kAgendaRefreshedAt));
  TRY(read_optional(fields, kOnlineAgenda, data.online_agenda));
  return data;
}

}  // namespace morvel_show_core
