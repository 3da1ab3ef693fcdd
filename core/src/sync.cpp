#include "core/src/sync.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "base/src/clock.h"
#include "base/src/json.h"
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
constexpr std::string_view kSameHashConflict = "Revisieconflict bij dezelfde hash";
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

bj::value Revision::to_json() const {
  bj::array parent_list;
  for (const std::string& parent : parents) {
    parent_list.emplace_back(parent);
  }
  bj::object object;
  object.emplace("id", id);
  object.emplace("actor", actor);
  object.emplace("parents", std::move(parent_list));
  object.emplace("value", value.has_value() ? *value : bj::value(nullptr));
  return object;
}

Result<Revision> Revision::from_json(bj::value json) {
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
  if (!fields.absent(kValue)) {
    // The revision outlives `json`, which may live in the arena of one read of a file: the
    // value keeps the default resource (a plain move when `json` already uses it).
    revision.value.emplace(fields.take(kValue, json), bj::storage_ptr());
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

Result<Store::Verified> Store::verify() const {
  if (verified_.has_value()) {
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
  // Every revision's canonical text, written once for the size limit and its id: the
  // revisions in one list, so the writing and hashing can be spread over the cores.
  std::vector<std::pair<const std::string*, const Revision*>> all;
  all.reserve(verified.revisions);
  for (const auto& [key, item] : revisions_) {
    for (const auto& [id, revision] : item) {
      all.emplace_back(&id, &revision);
    }
  }
  std::vector<Written> written(all.size());
  morvel_base::parallel::for_each(all.size(), [&](std::size_t index) {
    thread_local std::string text;
    text.clear();
    append_revision(text, *all[index].second);
    written[index] = {text.size(), morvel_base::sha256::digest(text)};
  });
  verified.text_size = frame_size(format_, library_);
  std::size_t index = 0;
  bool first_item = true;
  for (const auto& [key, item] : revisions_) {
    verified.text_size += (first_item ? 0 : 1) + quoted_size(key) + 1 + 2;
    first_item = false;
    bool first_revision = true;
    for (const auto& [id, revision] : item) {
      verified.text_size += (first_revision ? 0 : 1) + entry_size(id, written[index++].size);
      first_revision = false;
    }
  }
  if (verified.text_size > kMaxStoreText) {
    return Error(kBadPackage);
  }
  // Each item's history on its own, spread over the cores like the texts: where it starts in
  // `written`, and the greatest clock it holds.
  struct Entry {
    const std::string* key;
    const Item* item;
    std::size_t first;
    EditClock greatest;
  };
  std::vector<Entry> entries;
  entries.reserve(revisions_.size());
  std::size_t first = 0;
  for (const auto& [key, item] : revisions_) {
    entries.push_back({&key, &item, first, EditClock()});
    first += item.size();
  }
  const auto check_item = [&](std::size_t at) -> Result<void> {
    Entry& entry = entries[at];
    const Item& item = *entry.item;
    if (item.empty()) {
      return Error(kEmptyItem);
    }
    std::size_t next = entry.first;
    for (const auto& [id, revision] : item) {
      const Written& text = written[next++];
      TRY(validate_revision(revision, text.size));
      if (revision.id != *entry.key || !names_digest(id, text.hash)) {
        return Error(kAlteredHistory);
      }
      for (const std::string& parent : revision.parents) {
        if (!item.contains(parent)) {
          return Error(kAlteredHistory);
        }
      }
    }
    if (head_ids(item).empty()) {
      return Error(kNoHead);
    }
    const RankTable ranks = TRY(revision_ranks(item));
    for (const auto& [id, rank] : ranks) {
      entry.greatest = std::max(entry.greatest, rank.clock);
    }
    return {};
  };
  TRY(morvel_base::parallel::first_error(entries.size(), check_item));
  for (const Entry& entry : entries) {
    verified.greatest = std::max(verified.greatest, entry.greatest);
  }
  return verified;
}

Result<void> Store::validate() const {
  verified_ = TRY(verify());
  return {};
}

Result<EditClock> Store::greatest_clock() const {
  if (verified_.has_value()) {
    return verified_->greatest;
  }
  EditClock greatest;
  for (const auto& [key, item] : revisions_) {
    const RankTable ranks = TRY(revision_ranks(item));
    for (const auto& [id, rank] : ranks) {
      greatest = std::max(greatest, rank.clock);
    }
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
  const RankTable ranks = TRY(revision_ranks(edited));
  for (const auto& [revision_id, rank] : ranks) {
    next.greatest = std::max(next.greatest, rank.clock);
  }
  revisions_.insert_or_assign(revision.id, std::move(edited));
  verified_ = next;
  stamp_edit(std::move(revision.id));
  return id;
}

Result<std::size_t> Store::merge(const Store& other) {
  TRY(validate());
  TRY(other.validate());
  if (library_ != other.library_) {
    return Error(kOtherLibrary);
  }
  Store copy = *this;
  copy.verified_.reset();
  std::size_t added = 0;
  for (const auto& [key, other_item] : other.revisions_) {
    Item& item = copy.revisions_[key];
    for (const auto& [id, revision] : other_item) {
      const auto [held, inserted] = item.try_emplace(id, revision);
      if (inserted) {
        ++added;
      } else if (!same_revision(held->second, revision)) {
        return Error(kSameHashConflict);
      }
    }
  }
  TRY(copy.validate());
  *this = std::move(copy);
  stamp_change();
  return added;
}

Result<std::size_t> Store::join_latest() {
  TRY(validate());
  // Nothing to join is the common case on every load; it needs no copy.
  const bool settled = std::all_of(revisions_.begin(), revisions_.end(), [](const auto& entry) {
    return head_ids(entry.second).size() < 2;
  });
  if (settled) {
    return std::size_t{0};
  }
  Store copy = *this;
  copy.verified_.reset();
  std::size_t added = 0;
  for (auto& [key, item] : copy.revisions_) {
    RankTable ranks = TRY(revision_ranks(item));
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
          return Error(kHistoryMissing);
        }
        // Ascending ids: on equal ranks the later id wins.
        if (best == nullptr || !(rank->second < *best)) {
          best = &rank->second;
          winner = &item.at(parent);
        }
      }
      joined.actor = std::string(kLatestMergePrefix) + best->origin;
      joined.value = winner->value;
      TRY(joined.validate());
      std::string id = joined.hash();
      const Rank rank = *best;
      ranks.insert_or_assign(id, rank);
      item.insert_or_assign(std::move(id), std::move(joined));
      ++added;
    }
  }
  TRY(copy.validate());
  *this = std::move(copy);
  stamp_change();
  return added;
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

bj::value Store::to_json() const {
  bj::object items;
  for (const auto& [key, item] : revisions_) {
    bj::object entries;
    for (const auto& [id, revision] : item) {
      entries.emplace(id, revision.to_json());
    }
    items.emplace(key, std::move(entries));
  }
  bj::object object;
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

Result<Store> Store::from_json(bj::value json) {
  static constexpr std::string_view kFields[] = {"format", "library", "revisions"};
  const record::Fields fields = TRY(
      record::Fields::read(json, kFields, {record::UnknownKeys::Skip, record::ArrayLength::Exact}));
  enum : std::size_t { kFormatField, kLibraryField, kRevisionsField };
  std::string format = TRY(fields.text(kFormatField));
  std::string library = TRY(fields.text(kLibraryField));
  // The revision maps are taken out of `json`, which this function owns, so their values can
  // be moved into the store instead of copied.
  TRY(fields.object(kRevisionsField));  // Checked as an object before it is taken.
  bj::value taken = fields.take(kRevisionsField, json);
  bj::object* items = &taken.as_object();
  Revisions revisions;
  for (bj::key_value_pair& entry : *items) {
    bj::object* revision_map = entry.value().if_object();
    if (revision_map == nullptr) {
      return Error("Het veld \"revisions\" heeft een ongeldige waarde.");
    }
    // A store text lists both levels in ascending order, so each entry goes at the end.
    Item& item = revisions.emplace_hint(revisions.end(), std::string(entry.key()), Item())->second;
    for (bj::key_value_pair& revision : *revision_map) {
      Revision read = TRY(Revision::from_json(std::move(revision.value())));
      item.emplace_hint(item.end(), std::string(revision.key()), std::move(read));
    }
  }
  return Store(std::move(format), std::move(library), std::move(revisions));
}

// --- Revision order ---

namespace {

// The rank of `revision` (id `id`) from the ranks of its parents, already in `ranks`: a latest
// merge and an identical merge take their best parent's, an edit its own clock, moved past
// that parent's when it is not later.
Result<Rank> rank_of(const Item& revisions, std::string_view id, const Revision& revision,
                     const RankTable& ranks) {
  const Rank* best = nullptr;
  for (const std::string& parent : revision.parents) {
    const Rank& rank = ranks.find(parent)->second;  // Ranked before its children.
    if (best == nullptr || *best < rank) {
      best = &rank;
    }
  }

  const std::string_view stamp = revision.actor;
  if (stamp.starts_with(kLatestMergePrefix)) {
    if (best == nullptr) {
      return Error(kNoPredecessors);
    }
    const std::string_view origin = stamp.substr(kLatestMergePrefix.size());
    const auto source = revisions.find(origin);
    if (revision.parents.size() < 2 || origin != best->origin || source == revisions.end() ||
        !same_value(source->second.value, revision.value)) {
      return Error(kNotLatest);
    }
    return *best;
  }
  if (stamp == kIdenticalMerge) {
    const bool parents_agree = std::all_of(
        revision.parents.begin(), revision.parents.end(), [&](const std::string& parent) {
          return same_value(revisions.find(parent)->second.value, revision.value);
        });
    if (revision.parents.size() < 2 || !parents_agree) {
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
  return Rank{clock, std::string(id)};
}

}  // namespace

Result<RankTable> revision_ranks(const Item& revisions) {
  std::map<std::string_view, std::size_t> waiting;  // Parents not yet ranked, per revision.
  std::map<std::string_view, std::vector<std::string_view>> children;
  std::set<std::string_view> ready;
  for (const auto& [id, revision] : revisions) {
    waiting.emplace(id, revision.parents.size());
    if (revision.parents.empty()) {
      ready.insert(id);
    }
    for (const std::string& parent : revision.parents) {
      if (!revisions.contains(parent)) {
        return Error(kIncomplete);
      }
      children[parent].push_back(id);
    }
  }

  RankTable ranks;
  while (!ready.empty()) {
    const std::string_view id = *ready.begin();
    ready.erase(ready.begin());
    const Revision& revision = revisions.find(id)->second;

    Rank rank = TRY(rank_of(revisions, id, revision, ranks));
    ranks.emplace(std::string(id), std::move(rank));

    const auto waiting_children = children.find(id);
    if (waiting_children == children.end()) {
      continue;
    }
    for (const std::string_view child : waiting_children->second) {
      const auto count = waiting.find(child);
      if (count == waiting.end()) {
        return Error(kHistoryMissing);
      }
      if (--count->second == 0) {
        ready.insert(child);
      }
    }
  }
  if (ranks.size() != revisions.size()) {
    return Error(kCycle);
  }
  return ranks;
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
