// The readings of JSON members that the update check and the download share: a non-negative
// integer (never a float, so 1000.0 is none), a text, a SHA-256 text. Owns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/text.h"

namespace morvel_network::update_fields {

// The value of an int64 or uint64 that is not negative; none for anything else or null.
inline std::optional<std::uint64_t> non_negative(const boost::json::value* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (const std::int64_t* signed_value = value->if_int64(); signed_value != nullptr) {
    return *signed_value >= 0 ? std::optional<std::uint64_t>(*signed_value) : std::nullopt;
  }
  if (const std::uint64_t* unsigned_value = value->if_uint64(); unsigned_value != nullptr) {
    return *unsigned_value;
  }
  return std::nullopt;
}

// The member `key` of `object` when it is an object; null otherwise.
inline const boost::json::value* member(const boost::json::value& object, std::string_view key) {
  const boost::json::object* fields = object.if_object();
  return fields != nullptr ? fields->if_contains(key) : nullptr;
}

// The text of `value`; empty for none or another type.
inline std::string_view text_of(const boost::json::value* value) {
  const boost::json::string* text = value != nullptr ? value->if_string() : nullptr;
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// Exactly 64 hexadecimal digits, either case.
inline bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (const char c : text) {
    if (!morvel_base::text::hex_digit(c).has_value()) {
      return false;
    }
  }
  return true;
}

}  // namespace morvel_network::update_fields
