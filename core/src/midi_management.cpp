#include "core/src/midi_management.h"

#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/json.h"
#include "base/src/record.h"
#include "core/src/body.h"

namespace morvel_show_core::midi_management {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr record::Shape kExact{record::UnknownKeys::Refuse, record::ArrayLength::Exact};

std::string preset_key(std::string_view id) {
  std::string key(midi::kPresetKeyPrefix);
  key += id;
  return key;
}

// One live head: the item exists and is settled.
const bj::value* settled_value(const std::vector<const sync::Revision*>& heads) {
  if (heads.size() != 1 || !heads.front()->value.has_value()) {
    return nullptr;
  }
  return &*heads.front()->value;
}

// The stored "trigger"."attached" member, JSON null where a level is missing or no object.
bj::value stored_attached(const bj::value& stored) {
  const bj::object* preset = stored.if_object();
  const bj::value* trigger = preset != nullptr ? preset->if_contains("trigger") : nullptr;
  const bj::object* options = trigger != nullptr ? trigger->if_object() : nullptr;
  const bj::value* attached = options != nullptr ? options->if_contains("attached") : nullptr;
  return attached != nullptr ? *attached : bj::value(nullptr);
}

bool has_duplicate(const std::vector<std::string>& ids) {
  const std::set<std::string_view> distinct(ids.begin(), ids.end());
  return distinct.size() < ids.size();
}

// The state of one depth-first walk through attached lists.
class Walk {
 public:
  Walk(const sync::Store& store, const midi::Preset& root) : store_(store), root_(root) {}

  // Expands the preset `id` and, recursively, everything it attaches.
  Result<void> visit(const std::string& id) {
    const std::size_t n = visits_++;
    if (n >= kMaxVisits) {
      return Error(kCyclicOrDeep);
    }
    if (!path_.insert(id).second) {
      return Error(kCyclicOrDeep);
    }
    // The root is expanded as it is about to be saved, not as it was stored.
    std::optional<midi::Preset> stored;
    if (id != root_.id) {
      stored = TRY(read_stored(id));
    }
    const midi::Preset& preset = stored.has_value() ? *stored : root_;
    const std::vector<std::string>& attached = preset.trigger.attached;
    if (has_duplicate(attached)) {
      return Error(kAttachedTwice);
    }
    for (const std::string& child : attached) {
      TRY(visit(child));
    }
    path_.erase(id);
    return {};
  }

 private:
  Result<midi::Preset> read_stored(std::string_view id) const {
    const std::vector<const sync::Revision*> heads = store_.values(preset_key(id));
    if (heads.size() != 1) {
      return Error(kMissingAttached);
    }
    if (!heads.front()->value.has_value()) {
      return Error(kDeletedAttached);
    }
    Result<midi::Preset> preset = midi::Preset::from_json(*heads.front()->value);
    if (!preset.has_value()) {
      return Error(kInvalidAttached);
    }
    return std::move(preset).value();
  }

  const sync::Store& store_;
  const midi::Preset& root_;
  std::set<std::string, std::less<>> path_;  // The ids on the current path, root first.
  std::size_t visits_ = 0;                   // Never decreases: it bounds the whole walk.
};

constexpr std::string_view kEditFields[] = {"id",      "name",        "channel", "numbering",
                                            "enabled", "destination", "heads"};
enum EditField : std::size_t {
  kEditId,
  kEditName,
  kEditChannel,
  kEditNumbering,
  kEditEnabled,
  kEditDestination,
  kEditHeads
};
constexpr std::string_view kDeleteFields[] = {"id", "heads"};
enum DeleteField : std::size_t { kDeleteId, kDeleteHeads };

}  // namespace

Result<void> validate_attachments(const sync::Store& store, const midi::Preset& preset) {
  const std::vector<const sync::Revision*> own = store.values(preset_key(preset.id));
  const std::optional<std::string_view> partner = TRY(preset_navigation::paired(preset));
  if (partner.has_value() && settled_value(store.values(preset_key(*partner))) == nullptr) {
    return Error(kMissingPartner);
  }
  // The common save leaves the attached list alone; its links were checked when they were
  // made, so a preset attached then and deleted since does not block editing the rest.
  if (const bj::value* stored = settled_value(own)) {
    if (morvel_base::json::equal(stored_attached(*stored),
                                 record::texts_to_json(preset.trigger.attached))) {
      return {};
    }
  }
  Walk walk(store, preset);
  return walk.visit(preset.id);
}

Result<Edit> Edit::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kEditFields, kExact));
  Edit edit;
  edit.id = TRY(fields.text(kEditId));
  edit.name = TRY(fields.text(kEditName));
  edit.channel = TRY(fields.integer<std::uint8_t>(kEditChannel));
  edit.numbering = TRY(fields.text(kEditNumbering));
  edit.enabled = TRY(fields.boolean(kEditEnabled));
  if (!fields.absent(kEditDestination)) {
    edit.destination = TRY(midi::Destination::from_json(*fields.find(kEditDestination)));
  }
  edit.heads = TRY(body::heads(fields, kEditHeads));
  return edit;
}

Result<Delete> Delete::from_json(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(json, kDeleteFields, kExact));
  Delete request;
  request.id = TRY(fields.text(kDeleteId));
  request.heads = TRY(body::heads(fields, kDeleteHeads));
  return request;
}

}  // namespace morvel_show_core::midi_management
