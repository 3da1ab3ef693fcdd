#include "core/src/data.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "base/src/parallel.h"
#include "base/src/record.h"
#include "core/src/library_text.h"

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
  explicit Writer(std::string& out) : out_(out), start_(out.size()) {}
  // A writer that goes on with the object that opens at `start` of `out`.
  Writer(std::string& out, std::size_t start) : out_(out), start_(start) {}
  void member(std::string_view key, const bj::value& value) {
    open(key);
    json::append_record(out_, value);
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
  void finish() { out_ += '}'; }
  // The key of the next member, and the separator before it.
  void open(std::string_view key) {
    out_ += out_.size() == start_ ? '{' : ',';
    json::append_string(out_, key);
    out_ += ':';
  }

 private:
  std::string& out_;
  const std::size_t start_;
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

// The members of Data::to_text() before the store's text, with the store's key, to `writer`.
void write_head(const Data& data, Writer& writer) {
  writer.member("identity", data.identity.to_json());
  writer.member("scopes", data.scopes.to_json());
  if (data.cue_binding.has_value()) {
    writer.member("cue_binding", data.cue_binding->to_json());
  }
  if (data.local_title_link.has_value()) {
    writer.member("local_title_link", bj::value(*data.local_title_link));
  }
  writer.text("actor", data.actor);
  writer.open("store");
}

// The members of Data::to_text() after the store's text, and the closing brace.
void write_tail(const Data& data, Writer& writer) {
  writer.optional_text("current", data.current);
  writer.optional_text("active_set", data.active_set);
  bj::array rehearsal_list;
  for (const simulation::Rehearsal& rehearsal : data.rehearsals) {
    rehearsal_list.push_back(rehearsal.to_json());
  }
  writer.member("rehearsals", rehearsal_list);
  writer.member("current_index", data.current_index.has_value() ? bj::value(*data.current_index)
                                                                : bj::value(nullptr));
  writer.member("trigger_settings", data.trigger_settings.to_json());
  writer.member("device_controls", data.device_controls.to_json());
  writer.optional_text("profile_provenance", data.profile_provenance);
  writer.optional_text("agenda_feed_url", data.agenda_feed_url);
  writer.optional_text("agenda_refreshed_at", data.agenda_refreshed_at);
  if (data.online_agenda.has_value()) {
    writer.member("online_agenda", data.online_agenda->to_json());
  }
  writer.finish();
}

}  // namespace

std::string Data::to_text() const {
  std::string out;
  Writer writer(out);
  write_head(*this, writer);
  out += store.to_text();
  write_tail(*this, writer);
  return out;
}

namespace {

// A store text up to its first item: the format, the library and the opening of "revisions".
void append_store_opening(std::string& out, const sync::Store& store) {
  out += "{\"format\":";
  json::append_string(out, store.format());
  out += ",\"library\":";
  json::append_string(out, store.library());
  out += ",\"revisions\":{";
}

// Where the object that opens at `at` in `text` ends (just past its closing brace), counting
// brackets outside strings; nothing when none opens there or it does not close. Checks nothing
// else: the object is still to be read.
std::optional<std::size_t> object_end(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '{') {
    return std::nullopt;
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // The escaped character, whatever it is.
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        return i + 1;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view LibraryText::write(const Data& data) {
  head_.clear();
  Writer head(head_);
  write_head(data, head);
  // A selection changes a field after the store and leaves the store's revisions as they
  // were: the text up to the store's end is then exactly the one written last.
  const bool store_kept = store_end_ > 0 && data.store.stamp() == written_ &&
                          head_.size() == store_start_ &&
                          std::string_view(text_).substr(0, store_start_) == head_;
  if (store_kept) {
    text_.resize(store_end_);
  } else {
    text_.clear();  // Keeps the capacity: the next text is about as long.
    text_ += head_;
    store_start_ = text_.size();
    append_store(text_, data.store);
    written_ = data.store.stamp();
    store_end_ = text_.size();
  }
  Writer tail(text_, 0);
  write_tail(data, tail);
  return text_;
}

void LibraryText::append_store(std::string& out, const sync::Store& store) {
  refresh(store);
  std::size_t size = out.size() + items_.size() + 64;
  for (const auto& [key, item] : items_) {
    size += item.text.size();
  }
  out.reserve(size + store.format().size() + store.library().size());
  append_store_opening(out, store);
  bool first_item = true;
  for (const auto& [key, item] : items_) {
    if (!first_item) {
      out += ',';
    }
    first_item = false;
    out += item.text;
  }
  out += "}}";
}

void LibraryText::refresh(const sync::Store& store) {
  // Both maps are in key order: one walk drops the texts of items gone since and notes those
  // whose revisions changed, whose texts are then written anew, spread over the cores when
  // there are many (the first save after opening writes every item).
  std::vector<std::pair<const sync::Revisions::value_type*, Item*>> stale;
  auto kept = items_.begin();
  for (const auto& entry : store.revisions()) {
    const auto& [key, revisions] = entry;
    while (kept != items_.end() && kept->first < key) {
      kept = items_.erase(kept);
    }
    if (kept == items_.end() || kept->first != key) {
      kept = items_.emplace_hint(kept, key, Item{});
    }
    Item& item = kept->second;
    const bool same =
        !item.text.empty() && item.ids.size() == revisions.size() &&
        std::equal(item.ids.begin(), item.ids.end(), revisions.begin(),
                   [](const std::string& id, const auto& held) { return id == held.first; });
    if (!same) {
      stale.emplace_back(&entry, &item);
    }
    ++kept;
  }
  items_.erase(kept, items_.end());
  // Each part writes its own item only, and reads revisions that nothing changes meanwhile.
  morvel_base::parallel::for_each(stale.size(), [&](std::size_t at) {
    const auto& [key, revisions] = *stale[at].first;
    Item& item = *stale[at].second;
    item.ids.clear();
    item.text.clear();
    json::append_string(item.text, key);
    item.text += ":{";
    bool first_revision = true;
    for (const auto& [id, revision] : revisions) {
      item.ids.push_back(id);
      if (!first_revision) {
        item.text += ',';
      }
      first_revision = false;
      json::append_string(item.text, id);
      item.text += ':';
      item.text += revision.canonical_text();
    }
    item.text += '}';
  });
}

std::optional<std::string> LibraryText::unheld_items(std::string_view received,
                                                     const sync::Store& store) {
  refresh(store);
  std::string out;
  append_store_opening(out, store);
  if (!received.starts_with(out)) {
    return std::nullopt;
  }
  const std::size_t opening = out.size();
  std::size_t at = opening;
  std::string_view previous_key;
  bool first_unheld = true;
  while (at < received.size() && received[at] != '}') {
    if (at > opening && received[at++] != ',') {
      return std::nullopt;
    }
    // The key: a plain identifier in quotes, after every key before it.
    if (at >= received.size() || received[at] != '"') {
      return std::nullopt;
    }
    const std::size_t key_end = received.find_first_of("\\\"", at + 1);
    if (key_end == std::string_view::npos || received[key_end] != '"') {
      return std::nullopt;
    }
    const std::string_view key = received.substr(at + 1, key_end - at - 1);
    if (key <= previous_key) {  // Also refuses an empty key: previous_key starts empty.
      return std::nullopt;
    }
    previous_key = key;
    const auto kept = items_.find(key);
    if (kept != items_.end() && received.substr(at).starts_with(kept->second.text)) {
      at += kept->second.text.size();
      continue;
    }
    if (key_end + 1 >= received.size() || received[key_end + 1] != ':') {
      return std::nullopt;
    }
    const std::optional<std::size_t> end = object_end(received, key_end + 2);
    if (!end.has_value()) {
      return std::nullopt;
    }
    if (!first_unheld) {
      out += ',';
    }
    first_unheld = false;
    out += received.substr(at, *end - at);
    at = *end;
  }
  if (received.substr(at) != "}}") {
    return std::nullopt;
  }
  out += "}}";
  return out;
}

namespace {

// The fields of `json`, the tree of a library text; `members` receives, on success, how many
// members the tree's objects hold together.
Result<Data> read_fields(bj::value& json, const std::shared_ptr<const void>& arena,
                         std::size_t& members) {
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
  // The store is by far the largest member: move its values instead of copying them, and
  // count its members in the store's own pass over the cores.
  members = json::count_members(json, fields.find(kStore));
  std::size_t store_members = 0;
  data.store = TRY(sync::Store::from_json(fields.take(kStore, json), arena, &store_members));
  members += store_members;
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

}  // namespace

Result<Data> Data::from_text(std::string_view text) {
  // Nearly all of the tree is the store's revision values, which the store keeps: in a
  // document arena they are built cheaply and kept as they are, with the arena, and what the
  // record drops costs nothing to free. Every other field is copied out of the tree, which goes
  // with the document at the end. The walk for keys given twice is left to the store's pass
  // over the revisions; a text with one answers the reader's own sentence, as before any field.
  json::UncountedDocument read = TRY(json::read_document_uncounted(text, text.size()));
  std::size_t members = 0;
  Result<Data> data = read_fields(read.document.root, read.document.arena, members);
  if (!data.has_value() || members != read.members) {
    if (std::optional<std::string> refused = json::refusal(text, text.size())) {
      return Error(std::move(*refused));
    }
    if (data.has_value()) {
      return Error("De JSON-tekst is ongeldig.");  // The counts disagree: trust neither.
    }
  }
  return data;
}

}  // namespace morvel_show_core
