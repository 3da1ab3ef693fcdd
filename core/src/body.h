// The rules by which the controller's action handlers read their JSON bodies: an absent key
// reads as null, ids must be texts, "heads" an array of texts, positions non-negative
// integers and directions exactly -1 or 1 (a float is never accepted, not even 1.0). Also the
// one reading and writing of head revision ids that every request record shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/record.h"
#include "base/src/result.h"

namespace morvel_show_core::body {

// Item key → the head revision ids a caller read of that item.
using HeadsByItem = std::map<std::string, std::set<std::string>, std::less<>>;

// The member `key` of `body`, or JSON null when `body` is no object or has no such key.
const boost::json::value& member(const boost::json::value& body, std::string_view key);

// The text under `key`; anything else answers `missing` (the action's "ontbreekt" sentence).
morvel_base::Result<std::string> id(const boost::json::value& body, std::string_view key,
                                    std::string_view missing);

// Head revision ids always read as a set: which revisions a caller saw matters, never their
// order or repetition. The readers below differ only in the sentence they answer, which is
// the caller's: each request record keeps the one its users already know.

// The texts of `list` as a set; nothing when an element is no text.
std::optional<std::set<std::string>> head_set(const boost::json::array& list);
// An object of item key → array of texts, each read as head_set() does; nothing when a
// member is no such array.
std::optional<HeadsByItem> heads_by_item(const boost::json::object& object);

// "heads" of a body: anything but an array of texts answers "Revisies ontbreken".
morvel_base::Result<std::set<std::string>> heads(const boost::json::value& body);
// The required field `index` of a record as head ids, with the record's neutral sentences
// (missing, or `Het veld "heads" heeft een ongeldige waarde.` for anything but texts).
morvel_base::Result<std::set<std::string>> heads(const morvel_base::record::Fields& fields,
                                                 std::size_t index);

// The writing side: the ids in ascending order, and an object of such arrays by item key.
boost::json::array heads_json(const std::set<std::string>& heads);
boost::json::object heads_json(const HeadsByItem& heads);

// A non-negative JSON integer; nothing for any other value.
std::optional<std::uint64_t> position(const boost::json::value& value);

// The integer -1 or 1; nothing for any other value.
std::optional<int> direction(const boost::json::value& value);

}  // namespace morvel_show_core::body
