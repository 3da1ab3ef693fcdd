#include "core/src/body.h"

#include "base/src/record.h"

namespace morvel_show_core::body {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

}  // namespace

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
  if (const bj::string* text = member(body, key).if_string()) {
    return std::string(*text);
  }
  return Error(std::string(missing));
}

morvel_base::Result<std::set<std::string>> heads(const bj::value& body) {
  const bj::array* list = member(body, "heads").if_array();
  if (list == nullptr) {
    return Error("Revisies ontbreken");
  }
  std::set<std::string> ids;
  for (const bj::value& head : *list) {
    const bj::string* text = head.if_string();
    if (text == nullptr) {
      return Error("Revisies ontbreken");
    }
    ids.emplace(*text);
  }
  return ids;
}

std::optional<std::uint64_t> position(const bj::value& value) {
  return morvel_base::record::fitting_integer<std::uint64_t>(value);
}

std::optional<int> direction(const bj::value& value) {
  const std::optional<std::int64_t> number =
      morvel_base::record::fitting_integer<std::int64_t>(value);
  if (number == 1 || number == -1) {
    return static_cast<int>(*number);
  }
  return std::nullopt;
}

}  // namespace morvel_show_core::body
