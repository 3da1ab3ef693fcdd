// The layout record: a layout row of another app's export (BandHelper's "layout" table),
// kept whole in the library under kSourceLayoutPrefix + id so that a later export can be
// matched against it. The import makes these records; the library check and the bundle
// reader read them. A plain value with its JSON forms; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "core/src/field_checks.h"

namespace morvel_show_core {

// Item key prefix of a layout record in the library store; the record's id follows.
inline constexpr std::string_view kSourceLayoutPrefix = "source_layout:";

struct SourceLayout {
  std::string id;                        // A UUID text, kept as written.
  std::optional<std::string> source_id;  // The other app's row id.
  SourceFields source_fields;            // The row's cells, column name to text.

  // "Bronlayout ongeldig" unless `id` is a UUID text and valid_source accepts the origin.
  morvel_base::Result<void> validate() const;

  // {"id", "source_id" (null when none), "source_fields"}.
  boost::json::value to_json() const;
  // An object ("id" and "source_fields" required, "source_id" absent or null for none, other
  // members ignored) or an array of exactly the three fields. Does not validate.
  static morvel_base::Result<SourceLayout> from_json(const boost::json::value& json);

  friend bool operator==(const SourceLayout&, const SourceLayout&) = default;
};

}  // namespace morvel_show_core
