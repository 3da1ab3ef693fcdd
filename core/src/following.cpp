/*
 * Turns show positions into JSON text and back, and reduces a store to a digest of its item keys
 * and heads. Writing goes from to_text through to_json; reading goes from from_text through the
 * parser to from_json, and a stamped position hands its inner position to ShowPosition's own pair.
 * The digest takes two steps, the text and its hash, so that a holder of the text can patch one
 * item with update_digest_text and hash again instead of walking the whole store.
 */
#include "core/src/following.h"

#include <set>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/sha256.h"

namespace morvel_show_core::following {
namespace {

namespace bj = boost::json;
using morvel_base::record::optional_json;
namespace record = morvel_base::record;

}  // namespace

bj::value ShowPosition::to_json() const {
  bj::object object;
  object.emplace("current", optional_json(current));
  object.emplace("set", optional_json(set));
  if (index.has_value()) {
    object.emplace("index", *index);
  } else {
    object.emplace("index", nullptr);
  }
  return object;
}

std::string ShowPosition::to_text() const { return morvel_base::json::record_text(to_json()); }

Result<ShowPosition> ShowPosition::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"current", "set", "index"};
  // Each enumerator is the index of its name in kFields, so the two lists must keep the same
  // order; swapping one alone would read "set" into `current` without an error.
  enum Field : std::size_t { kCurrent, kSet, kIndex };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  ShowPosition read;
  read.current = TRY(fields.optional_text(kCurrent));
  read.set = TRY(fields.optional_text(kSet));
  read.index = TRY(fields.optional_integer<std::uint64_t>(kIndex));
  return read;
}

Result<ShowPosition> ShowPosition::from_text(std::string_view text) {
  const bj::value json = TRY(morvel_base::json::parse(text, kMaxPositionText));
  return from_json(json);
}

bj::value StampedPosition::to_json() const {
  bj::object object;
  object.emplace("session", session);
  object.emplace("sequence", sequence);
  object.emplace("position", position.to_json());
  return object;
}

std::string StampedPosition::to_text() const { return morvel_base::json::record_text(to_json()); }

Result<StampedPosition> StampedPosition::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"session", "sequence", "position"};
  enum Field : std::size_t { kSession, kSequence, kPosition };
  const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
  StampedPosition read;
  read.session = TRY(fields.text(kSession));
  read.sequence = TRY(fields.integer<std::uint64_t>(kSequence));
  // Points into `json` and is not a copy, so it is read at once while `json` is still alive.
  const bj::value* position = TRY(fields.value(kPosition));
  read.position = TRY(ShowPosition::from_json(*position));
  return read;
}

Result<StampedPosition> StampedPosition::from_text(std::string_view text) {
  const bj::value json = TRY(morvel_base::json::parse(text, kMaxPositionText));
  return from_json(json);
}

namespace {

// The item's head revision ids, ascending, as the digest text lists them.
void append_heads(std::string& text, const sync::Item& item) {
  if (item.size() == 1) {
    morvel_base::json::append_string(text, item.begin()->first);  // Its one revision.
    return;
  }
  bool first_head = true;
  // Takes the order of head_ids as it comes; the digest depends on that order, since the same
  // heads in another order would hash differently.
  for (const std::string_view head : sync::head_ids(item)) {
    if (!first_head) {
      text += ',';
    }
    first_head = false;
    morvel_base::json::append_string(text, head);
  }
}

}  // namespace

// An item "a" with heads 1f and 2c beside an item "b" with head 3d gives
// {"a":["1f","2c"],"b":["3d"]}.
std::string revision_digest_text(const sync::Store& store) {
  // Written straight as text, in the store's key order (std::map: ascending bytes) with the
  // heads as a sorted set, so no JSON tree has to be built and sorted first. The escapes
  // are the system's string escapes, which every device must reproduce byte for byte.
  std::string text = "{";
  bool first_item = true;
  for (const auto& [key, item] : store.revisions()) {
    if (!first_item) {
      text += ',';
    }
    first_item = false;
    morvel_base::json::append_string(text, key);
    text += ":[";
    append_heads(text, item);
    text += ']';
  }
  text += '}';
  return text;
}

std::string digest_of_text(std::string_view text) { return morvel_base::sha256::hex(text); }

std::string revision_digest(const sync::Store& store) {
  return digest_of_text(revision_digest_text(store));
}

// Also answers false when `store` itself has no item `key`. After a false the caller needs a fresh
// revision_digest_text, because `text` still describes the older store.
bool update_digest_text(std::string& text, const sync::Store& store, std::string_view key) {
  const auto item = store.revisions().find(key);
  if (item == store.revisions().end()) {
    return false;
  }
  // A key followed by ":[" stands only where an item begins: head ids are hexadecimal.
  std::string opening;
  morvel_base::json::append_string(opening, key);
  opening += ":[";
  const std::size_t found = text.find(opening);
  if (found == std::string::npos) {
    return false;
  }
  // Everything between the item's "[" and the next "]" is replaced, not merged, so heads that were
  // superseded disappear. With {"a":["1f"]} and key "a", `from` is 6 and the "]" stands at 10: the
  // four bytes "1f" with its quotes give way to the new list, which may be longer or shorter.
  const std::size_t from = found + opening.size();
  std::string heads;
  append_heads(heads, item->second);
  text.replace(from, text.find(']', from) - from, heads);
  return true;
}

}  // namespace morvel_show_core::following
