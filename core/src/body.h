// The rules by which the controller's action handlers read their JSON bodies: an absent key
// reads as null, ids must be texts, "heads" an array of texts, positions non-negative
// integers and directions exactly -1 or 1 (a float is never accepted, not even 1.0).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/src/result.h"

namespace morvel_show_core::body {

// The member `key` of `body`, or JSON null when `body` is no object or has no such key.
const boost::json::value& member(const boost::json::value& body, std::string_view key);

// The text under `key`; anything else answers `missing` (the action's "ontbreekt" sentence).
morvel_base::Result<std::string> id(const boost::json::value& body, std::string_view key,
                                    std::string_view missing);

// "heads": the head revision ids the page read, as a set; anything but an array of texts
// answers "Revisies ontbreken".
morvel_base::Result<std::set<std::string>> heads(const boost::json::value& body);

// A non-negative JSON integer; nothing for any other value.
std::optional<std::uint64_t> position(const boost::json::value& value);

// The integer -1 or 1; nothing for any other value.
std::optional<int> direction(const boost::json::value& value);

}  // namespace morvel_show_core::body
