#include "core/src/sync.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/json_memory.h"
#include "base/src/parallel.h"
#include "base/src/record.h"
#include "base/src/sha256.h"

namespace morvel_show_core::sync {
namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr std::string_view kBadActor = "Ongeldige apparaatidentiteit";
constexpr std::string_view kClockFull = "Wijzigingsklok is vol";
constexpr std::string_view kBadIdentity = "Ongeldige item- of apparaatidentiteit";
constexpr std::string_view kRevisionTooLarge = "Revisie is te groot";
constexpr std::string_view kBadPackage = "Onbekend of te groot synchronisatiepakket";
constexpr std::string_view kEmptyItem = "Leeg historie-item";
constexpr std::string_view kAlteredHistory = "Onvolledige of gewijzigde revisiehistorie";
constexpr std::string_view kNoHead = "Revisiehistorie zonder actuele versie";
constexpr std::string_view kOtherLibrary = "Bibliotheken horen niet bij elkaar";
constexpr std::string_view kIncomplete = "Onvolledige revisiehistorie";
constexpr std::string_view kNoPredecessors = "Automatische versie mist voorgangers";
constexpr std::string_view kNotLatest =
    "Automatische versie verwijst niet naar de laatste wijziging";
constexpr std::string_view kBadIdenticalMerge = "Ongeldige samenvoeging van gelijke versies";
constexpr std::string_view kHistoryMissing = "Historie ontbreekt";
constexpr std::string_view kCycle = "Revisiehistorie bevat een kring";

constexpr std::size_t kMaxDevicePart = 50;
constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

std::size_t quoted_size(std::string_view text) { return json::string_size(text); }

// The rank of one revision while its item is ranked: as Rank, with the origin a view into
// the item.
struct ItemRank {
  EditClock clock;
  std::string_view origin;
};

// Ranks every revision of `item` as revision_ranks does: `ranks[i]` is the rank of the i-th
// revision in id order. Answers revision_ranks' failures.
Result<void> rank_item(const Item& item, std::vector<ItemRank>& ranks);
// The greatest clock among the ranks of the item's revisions.
Result<EditClock> greatest_clock_of(const Item& item);

void append_revision(std::string& out, const Revision& revision) {
  out += "{\"id\":";
  json::append_string(out, revision.id);
  out += ",\"actor\":";
  json::append_string(out, revision.actor);
  out += ",\"parents\":[";
  bool first = true;
  for (const std::string& parent : revision.parents) {
    if (!first) {
      out += ',';
    }
    first = false;
    json::append_string(out, parent);
  }
  out += "],\"value\":";
  if (revision.value.has_value()) {
    json::append_canonical(out, *revision.value);
  } else {
    out += "null";
  }
  out += '}';
}

// The checks of one revision on its own, given the length of its canonical text.
Result<void> validate_revision(const Revision& revision, std::size_t text_size) {
  if (!valid_identifier(revision.id) || !valid_identifier(revision.actor)) {
    return Error(kBadIdentity);
  }
  if (text_size > kMaxRevisionText || revision.parents.size() > kMaxParents) {
    return Error(kRevisionTooLarge);
  }
  return {};
}

// Size of the store text without the revisions: {"format":..,"library":..,"revisions":{}}.
std::size_t frame_size(std::string_view format, std::string_view library) {
  return std::string_view(R"({"format":,"library":,"revisions":{}})").size() + quoted_size(format) +
         quoted_size(library);
}

// Size that one revision adds to the store text inside its item: "<id>":<text>.
std::size_t entry_size(std::string_view id, std::size_t text_size) {
  return quoted_size(id) + 1 + text_size;
}

std::set<std::string> item_heads(const Item& item) {
  const std::vector<std::string_view> ids = head_ids(item);
  return std::set<std::string>(ids.begin(), ids.end());
}

// Whether `id` is the lower-case hexadecimal text of `digest`.
bool names_digest(std::string_view id, const morvel_base::sha256::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (id.size() != 2 * digest.size()) {
    return false;
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (id[2 * i] != kHex[digest[i] >> 4] || id[2 * i + 1] != kHex[digest[i] & 0x0f]) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> read_u64(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

namespace {

// Up to this many revisions, an item's heads are found by asking each revision's parents,
// which needs no list of every parent.
constexpr std::size_t kFewRevisions = 16;

// Whether a revision of `item` names `id` as a parent.
bool named_as_parent(const Item& item, const std::string& id) {
  return std::any_of(item.begin(), item.end(),
                     [&](const auto& entry) { return entry.second.parents.contains(id); });
}

}  // namespace

std::vector<std::string_view> head_ids(const Item& item) {
  std::vector<std::string_view> heads;
  if (item.size() <= kFewRevisions) {
    for (const auto& [id, revision] : item) {
      if (!named_as_parent(item, id)) {
        heads.emplace_back(id);
      }
    }
    return heads;
  }
  std::vector<std::string_view> named;
  for (const auto& [id, revision] : item) {
    named.insert(named.end(), revision.parents.begin(), revision.parents.end());
  }
  std::sort(named.begin(), named.end());
  for (const auto& [id, revision] : item) {
    if (!std::binary_search(named.begin(), named.end(), std::string_view(id))) {
      heads.emplace_back(id);
    }
  }
  return heads;
}

std::optional<std::string_view> only_head(const Item& item) {
  if (item.size() > kFewRevisions) {
    const std::vector<std::string_view> heads = head_ids(item);
    return heads.size() == 1 ? std::optional<std::string_view>(heads.front()) : std::nullopt;
  }
  std::optional<std::string_view> head;
  for (const auto& [id, revision] : item) {
    if (!named_as_parent(item, id)) {
      if (head.has_value()) {
        return std::nullopt;
      }
      head = id;
    }
  }
  return head;
}

// --- Revision ---

std::string Revision::canonical_text() const {
  std::string out;
  append_revision(out, *this);
  return out;
}

std::string Revision::hash() const { return morvel_base::sha256::hex(canonical_text()); }

Result<void> Revision::validate() const {
  return validate_revision(*this, canonical_text().size());
}

bj::value Revision::to_json(bj::storage_ptr storage) const {
  bj::array parent_list(storage);
  for (const std::string& parent : parents) {
    parent_list.emplace_back(parent);
  }
  bj::object object(storage);
  object.emplace("id", id);
  object.emplace("actor", actor);
  object.emplace("parents", std::move(parent_list));
  object.emplace("value", value.has_value() ? *value : bj::value(nullptr));
  return object;
}

namespace {

// Reads a revision from `json`, a tree the caller owns, all but its value: `value` is pointed
// at that in the tree (nullptr when it is missing or null) for take_value. Changes nothing in
// the tree, not even the count of its storage's holders, so parts of one tree can be read on
// several threads at once.
Result<Revision> read_without_value(const bj::value& json, const bj::value*& value) {
  static constexpr std::string_view kFields[] = {"id", "actor", "parents", "value"};
  enum Field : std::size_t { kId, kActor, kParents, kValue };
  const record::Fields fields = TRY(
      record::Fields::read(json, kFields, {record::UnknownKeys::Skip, record::ArrayLength::Exact}));
  Revision revision;
  revision.id = TRY(fields.text(kId));
  revision.actor = TRY(fields.text(kActor));
  const bj::array* parents = TRY(fields.array(kParents));
  for (const bj::value& parent : *parents) {
    const bj::string* text = parent.if_string();
    if (text == nullptr) {
      return Error("Het veld \"parents\" heeft een ongeldige waarde.");
    }
    revision.parents.emplace_hint(revision.parents.end(), *text);  // Written in order.
  }
  value = nullptr;
  if (!fields.absent(kValue)) {  // Then `json` is an object with "value" or four fields.
    const bj::object* object = json.if_object();
    value = object != nullptr ? object->if_contains("value") : &json.as_array()[kValue];
  }
  return revision;
}

// Moves `value` out of its tree into `revision`, which outlives the tree. A value in a
// document arena (`in_document_arena`) keeps the arena alive and stays in it; any other tree may
// live in a short-lived arena of the caller's, so the value goes to the default resource (a plain
// move when it is already there).
void take_value(Revision& revision, bj::value& value, bool in_document_arena) {
  if (in_document_arena) {
    revision.value.emplace(std::move(value));
  } else {
    revision.value.emplace(std::move(value), bj::storage_ptr());
  }
}

}  // namespace

Result<Revision> Revision::from_json(bj::value json) {
  const bj::value* value = nullptr;
  Revision revision = TRY(read_without_value(json, value));
  if (value != nullptr) {
    // Points into `json`, which is this function's own.
    take_value(revision, const_cast<bj::value&>(*value), json::in_document_arena(*value));
  }
  return revision;
}

bool same_value(const std::optional<bj::value>& a, const std::optional<bj::value>& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  return !a.has_value() || json::equal(*a, *b);
}

bool same_revision(const Revision& a, const Revision& b) {
  return a.id == b.id && a.actor == b.actor && a.parents == b.parents &&
         same_value(a.value, b.value);
}

// --- Store ---

Store::Store(std::string format, std::string library, Revisions revisions)
    : format_(std::move(format)), library_(std::move(library)), revisions_(std::move(revisions)) {}

Store Store::create(std::string library) {
  return Store(std::string(kFormat), std::move(library), {});
}

std::size_t Store::revision_count() const {
  if (verified_.has_value()) {
    return verified_->revisions;
  }
  std::size_t count = 0;
  for (const auto& [key, item] : revisions_) {
    count += item.size();
  }
  return count;
}

std::set<std::string> Store::heads(std::string_view key) const {
  const auto found = revisions_.find(key);
  if (found == revisions_.end()) {
    return {};
  }
  return item_heads(found->second);
}

std::vector<const Revision*> Store::values(std::string_view key) const {
  std::vector<const Revision*> heads;
  const auto found = revisions_.find(key);
  if (found == revisions_.end()) {
    return heads;
  }
  const std::vector<std::string_view> ids = head_ids(found->second);
  heads.reserve(ids.size());
  for (const std::string_view id : ids) {
    heads.push_back(&found->second.find(id)->second);
  }
  return heads;
}

namespace {

// Whether two or more revisions of `item` are named as a parent by none.
bool several_heads(const Item& item) {
  if (item.size() <= kFewRevisions) {
    std::size_t heads = 0;
    for (const auto& [id, revision] : item) {
      heads += named_as_parent(item, id) ? 0 : 1;
      if (heads >= 2) {
        return true;
      }
    }
    return false;
  }
  return head_ids(item).size() >= 2;
}

// Whether some revision of `item` is named as a parent by none.
bool has_head(const Item& item) {
  if (item.size() <= kFewRevisions) {
    return std::any_of(item.begin(), item.end(),
                       [&](const auto& entry) { return !named_as_parent(item, entry.first); });
  }
  return !head_ids(item).empty();
}

// The first value of `item` that `check` refuses, in id order.
std::optional<std::string> refused_value(std::string_view key, const Item& item,
                                         const Store::ValueCheck& check) {
  for (const auto& [id, revision] : item) {
    if (revision.value.has_value()) {
      Result<void> checked = check(key, *revision.value);
      if (!checked.has_value()) {
        return std::move(checked).error();
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Store::Verified> Store::verify(const ValueCheck* check,
                                      std::optional<std::string>& refused) const {
  refused.reset();
  if (verified_.has_value()) {
    if (check != nullptr) {
      std::vector<const std::pair<const std::string, Item>*> items;
      items.reserve(revisions_.size());
      for (const auto& entry : revisions_) {
        items.push_back(&entry);
      }
      const Result<void> values =
          morvel_base::parallel::first_error(items.size(), [&](std::size_t at) -> Result<void> {
            std::optional<std::string> sentence =
                refused_value(items[at]->first, items[at]->second, *check);
            if (sentence.has_value()) {
              return Error(std::move(*sentence));
            }
            return {};
          });
      if (!values.has_value()) {
        refused = values.error();
      }
    }
    return *verified_;
  }
  Verified verified;
  if (format_ != kFormat || library_.empty() || library_.size() > kMaxIdentifier) {
    return Error(kBadPackage);
  }
  for (const auto& [key, item] : revisions_) {
    verified.revisions += item.size();
  }
  if (verified.revisions > kMaxRevisions) {
    return Error(kBadPackage);
  }
  // Each item in one part of a pass over the cores: its revisions' canonical texts, written
  // once for the size limit and their ids, its own checks, its greatest clock and, when
  // asked, its values' check. Every text is measured even past a failure, as the size limit
  // is checked before any item.
  struct Part {
    const std::string* key;
    const Item* item;
    std::size_t text_size = 0;  // The item's "<key>":{...} in the store text.
    EditClock greatest;
    bool several_heads = false;
    std::optional<std::string> failure;
    std::optional<std::string> refused;
  };
  std::vector<Part> parts;
  parts.reserve(revisions_.size());
  for (const auto& [key, item] : revisions_) {
    parts.push_back({&key, &item, 0, EditClock{}, false, std::nullopt, std::nullopt});
  }
  morvel_base::parallel::for_each(parts.size(), [&](std::size_t at) {
    Part& part = parts[at];
    const Item& item = *part.item;
    thread_local std::string text;
    part.text_size = quoted_size(*part.key) + 1 + 2;
    Result<void> checked;
    if (item.empty()) {
      checked = Error(kEmptyItem);
    }
    bool first_revision = true;
    for (const auto& [id, revision] : item) {
      text.clear();
      append_revision(text, revision);
      part.text_size += (first_revision ? 0 : 1) + entry_size(id, text.size());
      first_revision = false;
      if (!checked.has_value()) {
        continue;
      }
      checked = validate_revision(revision, text.size());
      if (checked.has_value() &&
          (revision.id != *part.key || !names_digest(id, morvel_base::sha256::digest(text)))) {
        checked = Error(kAlteredHistory);
      }
      for (const std::string& parent : revision.parents) {
        if (checked.has_value() && !item.contains(parent)) {
          checked = Error(kAlteredHistory);
        }
      }
    }
    if (checked.has_value() && !has_head(item)) {
      checked = Error(kNoHead);
    }
    part.several_heads = checked.has_value() && several_heads(item);
    if (checked.has_value()) {
      Result<EditClock> greatest = greatest_clock_of(item);
      if (greatest.has_value()) {
        part.greatest = *greatest;
      } else {
        checked = Error(std::move(greatest).error());
      }
    }
    if (!checked.has_value()) {
      part.failure = std::move(checked).error();
    } else if (check != nullptr) {
      part.refused = refused_value(*part.key, item, *check);
    }
  });
  verified.text_size = frame_size(format_, library_);
  for (std::size_t at = 0; at < parts.size(); ++at) {
    verified.text_size += (at == 0 ? 0 : 1) + parts[at].text_size;
  }
  if (verified.text_size > kMaxStoreText) {
    return Error(kBadPackage);
  }
  for (Part& part : parts) {
    if (part.failure.has_value()) {
      return Error(std::move(*part.failure));
    }
  }
  verified.settled = true;
  for (Part& part : parts) {
    verified.greatest = std::max(verified.greatest, part.greatest);
    verified.settled = verified.settled && !part.several_heads;
    if (part.refused.has_value() && !refused.has_value()) {
      refused = std::move(part.refused);
    }
  }
  return verified;
}

Result<void> Store::validate() const {
  std::optional<std::string> unused;
  verified_ = TRY(verify(nullptr, unused));
  return {};
}

Result<void> Store::validate_values(const ValueCheck& check) const {
  std::optional<std::string> refused;
  verified_ = TRY(verify(&check, refused));
  if (refused.has_value()) {
    return Error(std::move(*refused));
  }
  return {};
}

Result<EditClock> Store::greatest_clock() const {
  if (verified_.has_value()) {
    return verified_->greatest;
  }
  EditClock greatest;
  for (const auto& [key, item] : revisions_) {
    const EditClock item_greatest = TRY(greatest_clock_of(item));
    greatest = std::max(greatest, item_greatest);
  }
  return greatest;
}

bool Store::holds(std::string_view key, const bj::value& value) const {
  const std::vector<const Revision*> heads = values(key);
  return heads.size() == 1 && heads.front()->value.has_value() &&
         morvel_base::json::equal(*heads.front()->value, value);
}

Result<std::string> Store::edit(std::string_view key, std::string_view actor,
                                std::optional<bj::value> value,
                                const std::set<std::string>& heads_read) {
  const std::uint64_t wall = morvel_base::clock::wall_millis();
  std::set<std::string> current = heads(key);
  if (current != heads_read) {
    return Error(kItemChanged);
  }
  if (!valid_identifier(actor)) {
    return Error(kBadActor);
  }
  const EditClock greatest = TRY(greatest_clock());
  EditClock clock{wall, 0};
  if (wall <= greatest.millis) {
    if (greatest.counter == kMaxCounter) {
      return Error(kClockFull);
    }
    clock = {greatest.millis, greatest.counter + 1};
  }
  Revision revision{std::string(key), edit_stamp(actor, clock), std::move(current),
                    std::move(value)};
  std::string text = revision.canonical_text();
  TRY(validate_revision(revision, text.size()));
  if (verified_.has_value()) {
    return insert_verified(std::move(revision), std::move(text));
  }
  std::string id = morvel_base::sha256::hex(text);
  Store copy = *this;
  std::string edited = revision.id;
  copy.revisions_[revision.id].insert_or_assign(id, std::move(revision));
  TRY(copy.validate());
  *this = std::move(copy);
  stamp_edit(std::move(edited));
  return id;
}

// The edit of a store known to be valid: the other items are as valid as before, so only
// the limits and the edited item's history need checking, which keeps an edit independent
// of the size of the store.
Result<std::string> Store::insert_verified(Revision revision, std::string text) {
  std::string id = morvel_base::sha256::hex(text);
  Verified next = *verified_;
  const auto item = revisions_.find(revision.id);
  if (item == revisions_.end()) {
    next.revisions += 1;
    next.text_size += (revisions_.empty() ? 0 : 1) + quoted_size(revision.id) + 1 + 2 +
                      entry_size(id, text.size());
  } else if (!item->second.contains(id)) {
    next.revisions += 1;
    next.text_size += 1 + entry_size(id, text.size());
  }
  if (next.revisions > kMaxRevisions || next.text_size > kMaxStoreText) {
    return Error(kBadPackage);
  }
  Item edited = item == revisions_.end() ? Item() : item->second;
  edited.insert_or_assign(id, revision);
  const EditClock edited_greatest = TRY(greatest_clock_of(edited));
  next.greatest = std::max(next.greatest, edited_greatest);
  revisions_.insert_or_assign(revision.id, std::move(edited));
  verified_ = next;
  stamp_edit(std::move(revision.id));
  return id;
}

Store::Additions Store::Additions::from(const std::optional<Verified>& verified) {
  Additions additions;
  additions.verified_before_ = verified;
  additions.noted_ = true;
  return additions;
}

void Store::Additions::append(Additions later) {
  revisions_.insert(revisions_.end(), std::make_move_iterator(later.revisions_.begin()),
                    std::make_move_iterator(later.revisions_.end()));
  items_.insert(items_.end(), std::make_move_iterator(later.items_.begin()),
                std::make_move_iterator(later.items_.end()));
  if (!noted_) {
    verified_before_ = std::move(later.verified_before_);
    noted_ = later.noted_;
  }
}

void Store::add(Item& item, std::string_view key, std::string id, Revision revision,
                Additions& added) {
  const auto [held, inserted] = item.try_emplace(std::move(id), std::move(revision));
  if (inserted) {
    added.revisions_.push_back({std::string(key), held->first});
  }
}

// Both steps add in place and undo their own additions on failure: a copy of the whole store
// would copy every revision of the library for the few that an exchange brings.
Result<std::size_t> Store::merge(const Store& other, Additions* added_here) {
  TRY(validate());
  TRY(other.validate());
  if (library_ != other.library_) {
    return Error(kOtherLibrary);
  }
  Additions step = Additions::from(verified_);
  std::size_t added = 0;
  const auto refused = [&](std::string_view sentence) -> Result<std::size_t> {
    remove(step);
    return Error(sentence);
  };
  // Both stores are valid, and so is every revision added with its text and id: what the
  // merged store needs checking is its limits and the merged items' heads and clocks, so the
  // check is kept up to date here instead of run again over the whole library.
  Verified next = *verified_;
  std::vector<const Item*> merged;
  std::string text;
  for (const auto& [key, other_item] : other.revisions_) {
    auto found = revisions_.find(key);
    const bool new_item = found == revisions_.end();
    if (new_item) {
      next.text_size += (revisions_.empty() ? 0 : 1) + quoted_size(key) + 1 + 2;
      found = revisions_.emplace(key, Item()).first;
      step.items_.push_back(key);
    }
    Item& item = found->second;
    bool first_entry = new_item;
    for (const auto& [id, revision] : other_item) {
      // Both stores passed their check, which names every revision by the digest of the
      // canonical text of all its fields: an id held here already names the same revision,
      // and comparing the fields again would only repeat that comparison.
      if (item.contains(id)) {
        continue;
      }
      text.clear();
      append_revision(text, revision);
      next.text_size += (first_entry ? 0 : 1) + entry_size(id, text.size());
      first_entry = false;
      next.revisions += 1;
      if (merged.empty() || merged.back() != &item) {
        merged.push_back(&item);
      }
      add(item, key, id, revision, step);
      ++added;
    }
  }
  // In the order of a whole check: the limits first, then the items in key order.
  if (next.revisions > kMaxRevisions || next.text_size > kMaxStoreText) {
    return refused(kBadPackage);
  }
  for (const Item* item : merged) {
    if (!has_head(*item)) {
      return refused(kNoHead);
    }
    Result<EditClock> greatest = greatest_clock_of(*item);
    if (!greatest.has_value()) {
      return refused(greatest.error());
    }
    next.greatest = std::max(next.greatest, *greatest);
    next.settled = next.settled && !several_heads(*item);
  }
  verified_ = next;
  stamp_change();
  if (added_here != nullptr) {
    added_here->append(std::move(step));
  }
  return added;
}

Result<std::size_t> Store::join_latest(Additions* added_here) {
  TRY(validate());
  // Nothing to join is the common case on every load; it changes nothing.
  const bool settled = verified_->settled ||
                       std::all_of(revisions_.begin(), revisions_.end(),
                                   [](const auto& entry) { return !several_heads(entry.second); });
  if (settled) {
    return std::size_t{0};
  }
  Additions step = Additions::from(verified_);
  std::size_t added = 0;
  const auto refused = [&](std::string_view sentence) -> Result<std::size_t> {
    remove(step);
    return Error(sentence);
  };
  for (auto& [key, item] : revisions_) {
    if (!several_heads(item)) {
      continue;
    }
    Result<RankTable> ranked = revision_ranks(item);
    if (!ranked.has_value()) {
      return refused(ranked.error());
    }
    RankTable& ranks = *ranked;
    for (std::set<std::string> heads = item_heads(item); heads.size() >= 2;
         heads = item_heads(item)) {
      Revision joined;
      joined.id = key;
      auto end = heads.begin();
      std::advance(end, std::min(heads.size(), kMaxParents));
      joined.parents.insert(heads.begin(), end);
      const Rank* best = nullptr;
      const Revision* winner = nullptr;
      for (const std::string& parent : joined.parents) {
        const auto rank = ranks.find(parent);
        if (rank == ranks.end()) {
          return refused(kHistoryMissing);
        }
        // Ascending ids: on equal ranks the later id wins.
        if (best == nullptr || !(rank->second < *best)) {
          best = &rank->second;
          winner = &item.at(parent);
        }
      }
      joined.actor = std::string(kLatestMergePrefix) + best->origin;
      joined.value = winner->value;
      if (const Result<void> valid = joined.validate(); !valid.has_value()) {
        return refused(valid.error());
      }
      std::string id = joined.hash();
      const Rank rank = *best;
      ranks.insert_or_assign(id, rank);
      // The same id is the same content: a join already held stays as it is.
      add(item, key, std::move(id), std::move(joined), step);
      ++added;
    }
  }
  verified_.reset();
  if (const Result<void> valid = validate(); !valid.has_value()) {
    return refused(valid.error());
  }
  stamp_change();
  if (added_here != nullptr) {
    added_here->append(std::move(step));
  }
  return added;
}

void Store::take_back(const Additions& additions) {
  remove(additions);
  stamp_change();
}

void Store::remove(const Additions& additions) {
  for (auto added = additions.revisions_.rbegin(); added != additions.revisions_.rend(); ++added) {
    if (const auto item = revisions_.find(added->key); item != revisions_.end()) {
      item->second.erase(added->id);
    }
  }
  for (const std::string& key : additions.items_) {
    revisions_.erase(key);
  }
  if (additions.noted_) {
    verified_ = additions.verified_before_;
  }
}

void Store::stamp_edit(std::string key) {
  before_edit_ = std::move(stamp_);
  edited_key_ = std::move(key);
  stamp_ = StoreStamp::fresh();
}

void Store::stamp_change() {
  before_edit_ = StoreStamp();
  stamp_ = StoreStamp::fresh();
}

Store::ItemCheckpoint Store::checkpoint(std::string_view key) const {
  ItemCheckpoint checkpoint;
  checkpoint.key_ = std::string(key);
  if (const auto found = revisions_.find(key); found != revisions_.end()) {
    checkpoint.item_ = found->second;
  }
  checkpoint.verified_ = verified_;
  checkpoint.stamp_ = stamp_;
  return checkpoint;
}

void Store::restore(ItemCheckpoint checkpoint) {
  if (checkpoint.item_.has_value()) {
    revisions_.insert_or_assign(std::move(checkpoint.key_), std::move(*checkpoint.item_));
  } else {
    revisions_.erase(checkpoint.key_);
  }
  verified_ = std::move(checkpoint.verified_);
  stamp_ = std::move(checkpoint.stamp_);
  before_edit_ = StoreStamp();
}

std::optional<std::string_view> Store::edited_since(const StoreStamp& earlier) const {
  if (!(before_edit_ == earlier)) {
    return std::nullopt;
  }
  return edited_key_;
}

bj::value Store::to_json(bj::storage_ptr storage) const {
  bj::object items(storage);
  for (const auto& [key, item] : revisions_) {
    bj::object entries(storage);
    for (const auto& [id, revision] : item) {
      entries.emplace(id, revision.to_json(storage));
    }
    items.emplace(key, std::move(entries));
  }
  bj::object object(storage);
  object.emplace("format", format_);
  object.emplace("library", library_);
  object.emplace("revisions", std::move(items));
  return object;
}

std::string Store::to_text() const {
  std::string out;
  out.reserve(verified_.has_value() ? verified_->text_size : 0);
  out += "{\"format\":";
  json::append_string(out, format_);
  out += ",\"library\":";
  json::append_string(out, library_);
  out += ",\"revisions\":{";
  bool first_item = true;
  for (const auto& [key, item] : revisions_) {
    if (!first_item) {
      out += ',';
    }
    first_item = false;
    json::append_string(out, key);
    out += ":{";
    bool first_revision = true;
    for (const auto& [id, revision] : item) {
      if (!first_revision) {
        out += ',';
      }
      first_revision = false;
      json::append_string(out, id);
      out += ':';
      append_revision(out, revision);
    }
    out += '}';
  }
  out += "}}";
  return out;
}

std::size_t Store::text_size() const {
  return verified_.has_value() ? verified_->text_size : to_text().size();
}

Store::~Store() {
  revisions_.clear();
  read_rest_.reset();
}

Result<Store> Store::from_json(bj::value json) { return read(json, &json); }

Result<Store> Store::from_json(bj::value json, std::shared_ptr<const void> arena,
                               std::size_t* members) {
  return read(json, &json, std::move(arena), members);
}

Result<Store> Store::copied_from_json(const bj::value& json) { return read(json, nullptr); }

Result<Store> Store::read(const bj::value& json, bj::value* owned,
                          std::shared_ptr<const void> arena, std::size_t* members) {
  static constexpr std::string_view kFields[] = {"format", "library", "revisions"};
  const record::Fields fields = TRY(
      record::Fields::read(json, kFields, {record::UnknownKeys::Skip, record::ArrayLength::Exact}));
  enum : std::size_t { kFormatField, kLibraryField, kRevisionsField };
  std::string format = TRY(fields.text(kFormatField));
  std::string library = TRY(fields.text(kLibraryField));
  const bj::object* items = TRY(fields.object(kRevisionsField));
  // The members outside the revision maps, counted before those maps are taken; those inside,
  // by the readers of each revision.
  std::size_t counted = 0;
  if (members != nullptr) {
    counted = json::count_members(json, fields.find(kRevisionsField)) + items->size();
  }
  // An owned tree gives up its revision maps, so their values can be moved into the store
  // instead of copied.
  std::optional<bj::value> taken;  // Constructed in place: assigning would copy across storages.
  if (owned != nullptr) {
    taken.emplace(fields.take(kRevisionsField, *owned));
    items = &taken->as_object();
  }
  // Every revision is read on its own, spread over the cores, then put into the maps in the
  // text's order; the answer is the first failure in that order, as one loop's would be.
  // Values of an owned tree are moved on this thread alone: each move counts the holders of
  // the tree's storage, which threads would contend for. Values of a borrowed tree are copied
  // to the default resource by the readers, which leaves the tree untouched.
  struct Entry {
    const bj::key_value_pair* source;
    Item::node_type read;  // The revision under its id, in a map node of its own.
    const bj::value* value = nullptr;
    std::size_t members = 0;  // Of every object in the revision, when counted.
  };
  std::size_t revision_count = 0;
  for (const bj::key_value_pair& entry : *items) {
    const bj::object* revision_map = entry.value().if_object();
    revision_count += revision_map != nullptr ? revision_map->size() : 0;
  }
  std::vector<const bj::key_value_pair*> item_entries;
  item_entries.reserve(items->size());
  std::vector<Entry> entries;
  entries.reserve(revision_count);
  bool bad_item = false;
  for (const bj::key_value_pair& entry : *items) {
    const bj::object* revision_map = entry.value().if_object();
    if (revision_map == nullptr) {
      bad_item = true;
      break;
    }
    item_entries.push_back(&entry);
    counted += revision_map->size();
    for (const bj::key_value_pair& revision : *revision_map) {
      entries.push_back({&revision, Item::node_type(), nullptr, 0});
    }
  }
  const auto read_entry = [&](std::size_t at) -> Result<void> {
    Entry& entry = entries[at];
    if (members != nullptr) {
      entry.members = json::count_members(entry.source->value());
    }
    Revision read = TRY(read_without_value(entry.source->value(), entry.value));
    if (owned == nullptr && entry.value != nullptr) {
      read.value.emplace(*entry.value, bj::storage_ptr());
      entry.value = nullptr;
    }
    Item single;
    single.emplace(std::string(entry.source->key()), std::move(read));
    entry.read = single.extract(single.begin());
    return {};
  };
  TRY(morvel_base::parallel::first_error(entries.size(), read_entry));
  if (bad_item) {
    return Error("Het veld \"revisions\" heeft een ongeldige waarde.");
  }
  // A tree's values all live in its own storage.
  const bool in_document_arena =
      taken.has_value() && (arena != nullptr || json::in_document_arena(*taken));
  Revisions revisions;
  std::size_t next = 0;
  for (const bj::key_value_pair* entry : item_entries) {
    // A store text lists both levels in ascending order, so each entry goes at the end.
    Item& item = revisions.emplace_hint(revisions.end(), std::string(entry->key()), Item())->second;
    for (std::size_t left = entry->value().get_object().size(); left > 0; --left, ++next) {
      Entry& read = entries[next];
      counted += read.members;
      const auto inserted = item.insert(item.end(), std::move(read.read));
      if (read.value != nullptr) {
        // Points into `taken`, which this function owns.
        take_value(inserted->second, const_cast<bj::value&>(*read.value), in_document_arena);
      }
    }
  }
  if (members != nullptr) {
    *members = counted;
  }
  Store store(std::move(format), std::move(library), std::move(revisions));
  if (in_document_arena) {
    store.read_rest_ = std::make_shared<const bj::value>(std::move(*taken));
    store.arena_ = std::move(arena);
  }
  return store;
}

// --- Revision order ---

namespace {

bool ranks_below(const ItemRank& a, const ItemRank& b) {
  return a.clock != b.clock ? a.clock < b.clock : a.origin < b.origin;
}

// What ranking one item needs besides the ranks: the revisions by position in id order, each
// one's parents and children as positions. Kept per thread and reused, so ranking the items
// of a whole store allocates next to nothing.
struct RankScratch {
  std::vector<std::pair<std::string_view, const Revision*>> revisions;
  std::vector<std::size_t> parents;        // Positions of every revision's parents, in turn.
  std::vector<std::size_t> parents_begin;  // Where each revision's parents start; one more.
  std::vector<std::size_t> children;       // Positions of every revision's children, in turn.
  std::vector<std::size_t> children_begin;
  std::vector<std::size_t> waiting;  // Parents not yet ranked, per revision.
  std::vector<std::size_t> ready;    // A min-heap: the lowest id is ranked first.
};

// The rank of the revision at `at` from the ranks of its parents, already in `ranks`: a latest
// merge and an identical merge take their best parent's, an edit its own clock, moved past
// that parent's when it is not later.
Result<ItemRank> rank_of(const Item& item, const RankScratch& scratch, std::size_t at,
                         const std::vector<ItemRank>& ranks) {
  const auto [id, revision] = scratch.revisions[at];
  const ItemRank* best = nullptr;
  for (std::size_t p = scratch.parents_begin[at]; p < scratch.parents_begin[at + 1]; ++p) {
    const ItemRank& rank = ranks[scratch.parents[p]];  // Ranked before its children.
    if (best == nullptr || ranks_below(*best, rank)) {
      best = &rank;
    }
  }

  const std::string_view stamp = revision->actor;
  if (stamp.starts_with(kLatestMergePrefix)) {
    if (best == nullptr) {
      return Error(kNoPredecessors);
    }
    const std::string_view origin = stamp.substr(kLatestMergePrefix.size());
    const auto source = item.find(origin);
    if (revision->parents.size() < 2 || origin != best->origin || source == item.end() ||
        !same_value(source->second.value, revision->value)) {
      return Error(kNotLatest);
    }
    return *best;
  }
  if (stamp == kIdenticalMerge) {
    bool parents_agree = true;
    for (std::size_t p = scratch.parents_begin[at]; p < scratch.parents_begin[at + 1]; ++p) {
      parents_agree =
          parents_agree &&
          same_value(scratch.revisions[scratch.parents[p]].second->value, revision->value);
    }
    if (revision->parents.size() < 2 || !parents_agree) {
      return Error(kBadIdenticalMerge);
    }
    if (best == nullptr) {
      return Error(kNoPredecessors);
    }
    return *best;
  }
  EditClock clock = edit_clock(stamp).value_or(EditClock{});
  if (best != nullptr && clock <= best->clock) {
    if (best->clock.counter == kMaxCounter) {
      return Error(kClockFull);
    }
    clock = {best->clock.millis, best->clock.counter + 1};
  }
  return ItemRank{clock, id};
}

Result<void> rank_item(const Item& item, std::vector<ItemRank>& ranks) {
  thread_local RankScratch scratch;
  RankScratch& s = scratch;
  const std::size_t count = item.size();
  s.revisions.clear();
  s.parents.clear();
  s.parents_begin.clear();
  for (const auto& [id, revision] : item) {
    s.revisions.emplace_back(id, &revision);
  }
  const auto position = [&](std::string_view id) -> std::optional<std::size_t> {
    const auto found = std::lower_bound(
        s.revisions.begin(), s.revisions.end(), id,
        [](const auto& entry, std::string_view wanted) { return entry.first < wanted; });
    if (found == s.revisions.end() || found->first != id) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(found - s.revisions.begin());
  };
  s.children_begin.assign(count + 1, 0);
  for (const auto& [id, revision] : s.revisions) {
    s.parents_begin.push_back(s.parents.size());
    for (const std::string& parent : revision->parents) {
      const std::optional<std::size_t> at = position(parent);
      if (!at.has_value()) {
        return Error(kIncomplete);
      }
      s.parents.push_back(*at);
      ++s.children_begin[*at + 1];
    }
  }
  s.parents_begin.push_back(s.parents.size());
  for (std::size_t i = 0; i < count; ++i) {
    s.children_begin[i + 1] += s.children_begin[i];
  }
  // Each revision's children in ascending order of their ids, as the parents name them.
  s.children.assign(s.parents.size(), 0);
  s.waiting.assign(count, 0);
  for (std::size_t child = 0; child < count; ++child) {
    for (std::size_t p = s.parents_begin[child]; p < s.parents_begin[child + 1]; ++p) {
      const std::size_t parent = s.parents[p];
      s.children[s.children_begin[parent] + s.waiting[parent]++] = child;
    }
  }
  s.ready.clear();
  for (std::size_t i = 0; i < count; ++i) {
    s.waiting[i] = s.parents_begin[i + 1] - s.parents_begin[i];
    if (s.waiting[i] == 0) {
      s.ready.push_back(i);
    }
  }
  std::make_heap(s.ready.begin(), s.ready.end(), std::greater<>());

  ranks.assign(count, ItemRank{});
  std::size_t ranked = 0;
  while (!s.ready.empty()) {
    std::pop_heap(s.ready.begin(), s.ready.end(), std::greater<>());
    const std::size_t at = s.ready.back();
    s.ready.pop_back();
    ranks[at] = TRY(rank_of(item, s, at, ranks));
    ++ranked;
    for (std::size_t c = s.children_begin[at]; c < s.children_begin[at + 1]; ++c) {
      const std::size_t child = s.children[c];
      if (--s.waiting[child] == 0) {
        s.ready.push_back(child);
        std::push_heap(s.ready.begin(), s.ready.end(), std::greater<>());
      }
    }
  }
  if (ranked != count) {
    return Error(kCycle);
  }
  return {};
}

Result<EditClock> greatest_clock_of(const Item& item) {
  thread_local std::vector<ItemRank> ranks;
  TRY(rank_item(item, ranks));
  EditClock greatest;
  for (const ItemRank& rank : ranks) {
    greatest = std::max(greatest, rank.clock);
  }
  return greatest;
}

}  // namespace

Result<RankTable> revision_ranks(const Item& revisions) {
  std::vector<ItemRank> ranks;
  TRY(rank_item(revisions, ranks));
  RankTable table;
  std::size_t at = 0;
  for (const auto& [id, revision] : revisions) {
    table.emplace_hint(table.end(), id, Rank{ranks[at].clock, std::string(ranks[at].origin)});
    ++at;
  }
  return table;
}

std::optional<EditClock> edit_clock(std::string_view stamp) {
  const std::size_t marker = stamp.rfind(":w");
  if (marker == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = stamp.substr(marker + 2);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> millis = read_u64(rest.substr(0, dash));
  const std::optional<std::uint64_t> counter = read_u64(rest.substr(dash + 1));
  if (!millis.has_value() || !counter.has_value()) {
    return std::nullopt;
  }
  return EditClock{*millis, *counter};
}

std::string edit_stamp(std::string_view actor, EditClock clock) {
  std::string stamp = actor.size() <= kMaxDevicePart
                          ? std::string(actor)
                          : morvel_base::sha256::hex(actor).substr(0, kMaxDevicePart);
  stamp += ":w";
  stamp += std::to_string(clock.millis);
  stamp += '-';
  stamp += std::to_string(clock.counter);
  return stamp;
}

bool valid_identifier(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdentifier &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == ':' || c == '_';
         });
}

}  // namespace morvel_show_core::sync
