/*
 * Encodes each answer for a page as canonical JSON, leaving out what the page already holds.
 * `encode` looks for a slot with the same top-level keys: a match yields a delta, otherwise the
 * whole text is sent and a large object takes over a slot. The slots mirror the page's own, so
 * values must be encoded in the order the page receives them.
 */
#include "app/src/page_memo.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/json.h"

namespace morvel_setlist_app_lib::page_memo {
namespace {

namespace bj = boost::json;

// The keys of `object` in canonical order, each written as a JSON string, so no two key sets
// have the same shape.
std::string shape_of(const bj::object& object) {
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const bj::key_value_pair& member : object) {
    keys.push_back(member.key());
  }
  // Sorted so that insertion order does not matter: keys b, a and keys a, b give one shape.
  std::sort(keys.begin(), keys.end());
  std::string shape = "{";
  for (const std::string_view key : keys) {
    morvel_base::json::append_string(shape, key);
  }
  return shape;
}

}  // namespace

Encoded Memo::encode(bj::value value) {
  const bj::object* object = value.if_object();
  if (object == nullptr) {
    return Encoded{morvel_base::json::canonical_text(value)};
  }
  std::string shape = shape_of(*object);
  // An unused slot has an empty shape while even an empty object's is "{", so a match always has a
  // value.
  const auto kept = std::find_if(slots_.begin(), slots_.end(),
                                 [&](const Slot& slot) { return slot.shape == shape; });
  // Size is not tested here: a small object with a kept shape still replaces the kept one.
  if (kept != slots_.end()) {
    morvel_base::json::CanonicalDelta delta =
        morvel_base::json::canonical_delta(*kept->value, value);
    const int slot = static_cast<int>(kept - slots_.begin());
    keep(*kept, std::move(value));
    return Encoded{std::move(delta.text), std::move(delta.same), slot, slot};
  }
  Encoded whole{morvel_base::json::canonical_text(value)};
  if (whole.text.size() < kKeptBytes) {
    return whole;
  }
  // Unused slots have `used` 0 and the clock starts at 1, so they are filled before any value is
  // evicted.
  const auto oldest = std::min_element(
      slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.used < b.used; });
  oldest->shape = std::move(shape);
  keep(*oldest, std::move(value));
  whole.store = static_cast<int>(oldest - slots_.begin());
  return whole;
}

void Memo::keep(Slot& slot, bj::value value) {
  // Frees a former value the caller did not take.
  replaced_.reset();
  if (slot.value.has_value()) {
    replaced_.emplace(std::move(*slot.value));
  }
  slot.value.emplace(std::move(value));
  slot.used = ++clock_;
}

}  // namespace morvel_setlist_app_lib::page_memo
