// The import of BandHelper's JSON export into a library bundle, and the one record the import
// owns outright: the imported layout row `SourceLayout`, kept in the library under
// "source_layout:" + id. Pure values and functions.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "core/src/validation.h"

namespace morvel_show_core::bandhelper {

using morvel_base::Result;

inline constexpr std::string_view kSourceLayoutPrefix = "source_layout:";

struct SourceLayout {
  std::string id;                        // A UUID text, kept as written.
  std::optional<std::string> source_id;  // The BandHelper row id.
  SourceFields source_fields;            // The row's cells, column name to text.

  // "Bronlayout ongeldig" unless `id` is a UUID text and valid_source accepts the origin.
  Result<void> validate() const;

  // {"id", "source_id" (null when none), "source_fields"}.
  boost::json::value to_json() const;
  // An object ("id" and "source_fields" required, "source_id" absent or null for none, other
  // members ignored) or an array of exactly the three fields. Does not validate.
  static Result<SourceLayout> from_json(const boost::json::value& json);

  friend bool operator==(const SourceLayout&, const SourceLayout&) = default;
};

}  // namespace morvel_show_core::bandhelper
