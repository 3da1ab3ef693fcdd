// The checks every stored record applies to its own fields: texts of one line or several,
// and the origin (row id and fields) of a record imported from another app. They sit below
// the records and every module that checks one, so that none of those includes another
// just for them. Pure functions; no state.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morvel_show_core {

// The origin fields of an imported record: versioned names such as "morvel.guitar.v1" to
// texts, in ascending byte order of their names.
using SourceFields = std::map<std::string, std::string, std::less<>>;

// Well-formed UTF-8 of at least `minimum` and at most `maximum` characters (Unicode scalar
// values) and no control character (U+0000-U+001F, U+007F-U+009F).
bool valid_text(std::string_view text, std::size_t minimum, std::size_t maximum);

// Well-formed UTF-8 of at most `maximum` bytes and no control character other than tab, line
// feed and carriage return.
bool valid_multiline(std::string_view text, std::size_t maximum);

// The origin of an imported record: an optional `source_id` of 1 to 100 bytes of ASCII
// letters, digits, "-", ":" and "_"; at most 160 fields with keys of 1 to 100 characters
// without control characters, multi-line values of at most 16,000 bytes, and at most
// 24,000 bytes of compact JSON text for the whole map.
bool valid_source(const std::optional<std::string>& source_id, const SourceFields& source_fields);

}  // namespace morvel_show_core
