/*
 * Turns untyped JSON into checked ids, head-id sets, positions and directions, and writes head-id
 * sets back out as arrays. member() is the forgiving lookup under id() and the body form of
 * heads(). head_set() is the strict pass that both forms of heads() and heads_by_item() go
 * through, so one bad element rejects the whole input instead of being skipped; each heads() then
 * adds its own error sentence.
 */
#include "core/src/body.h"

#include <utility>

#include "base/src/record.h"

namespace morvel_show_core::body {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

}  // namespace

// A found member is returned by reference into `body`, so the result must not outlive it; a
// temporary passed as `body` would leave it dangling.
const bj::value& member(const bj::value& body, std::string_view key) {
  static const bj::value kNull;  // Immutable: the shared answer for an absent key.
  if (const bj::object* object = body.if_object()) {
    if (const bj::value* found = object->if_contains(key)) {
      return *found;
    }
  }
  return kNull;
}

morvel_base::Result<std::string> id(const bj::value& body, std::string_view key,
                                    std::string_view missing) {
  // An empty text still counts as present: {"id": ""} yields "", not the `missing` error.
  if (const bj::string* text = member(body, key).if_string()) {
    return std::string(*text);
  }
  return Error(std::string(missing));
}

// An empty array gives an empty set, which differs from nullopt; ["b", "a", "b"] gives {"a", "b"}.
std::optional<std::set<std::string>> head_set(const bj::array& list) {
  std::set<std::string> ids;
  for (const bj::value& head : list) {
    const bj::string* text = head.if_string();
    if (text == nullptr) {
      return std::nullopt;
    }
    ids.emplace(*text);
  }
  return ids;
}

std::optional<HeadsByItem> heads_by_item(const bj::object& object) {
  HeadsByItem heads;
  for (const bj::key_value_pair& entry : object) {
    const bj::array* list = entry.value().if_array();
    if (list == nullptr) {
      return std::nullopt;
    }
    std::optional<std::set<std::string>> ids = head_set(*list);
    if (!ids.has_value()) {
      return std::nullopt;
    }
    heads.emplace(std::string(entry.key()), std::move(*ids));
  }
  return heads;
}

morvel_base::Result<std::set<std::string>> heads(const bj::value& body) {
  const bj::array* list = member(body, "heads").if_array();
  // An absent key and a non-array both become an empty optional here, so the single check below
  // covers them together with a bad element.
  std::optional<std::set<std::string>> ids =
      list != nullptr ? head_set(*list) : std::optional<std::set<std::string>>();
  if (!ids.has_value()) {
    return Error("Revisies ontbreken");
  }
  return std::move(*ids);
}

morvel_base::Result<std::set<std::string>> heads(const morvel_base::record::Fields& fields,
                                                 std::size_t index) {
  const bj::array* list = TRY(fields.array(index));
  std::optional<std::set<std::string>> ids = head_set(*list);
  if (!ids.has_value()) {
    return morvel_base::record::invalid_field(fields.name(index));
  }
  return std::move(*ids);
}

bj::array heads_json(const std::set<std::string>& heads) {
  return morvel_base::record::texts_to_json(heads);
}

bj::object heads_json(const HeadsByItem& heads) {
  bj::object object;
  object.reserve(heads.size());
  for (const auto& [key, ids] : heads) {
    object.emplace(key, heads_json(ids));
  }
  return object;
}

std::optional<std::uint64_t> position(const bj::value& value) {
  return morvel_base::record::fitting_integer<std::uint64_t>(value);
}

std::optional<int> direction(const bj::value& value) {
  const std::optional<std::int64_t> number =
      morvel_base::record::fitting_integer<std::int64_t>(value);
  // An empty optional equals neither number, so the dereference below is reached only with a
  // value.
  if (number == 1 || number == -1) {
    return static_cast<int>(*number);
  }
  return std::nullopt;
}

}  // namespace morvel_show_core::body
