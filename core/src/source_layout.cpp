/*
 * Checks a layout record and converts it to and from JSON, leaving the cells to the shared
 * source-field functions in both directions. Reading and checking are separate steps, so a record
 * that was read without error can still fail validate.
 */
#include "core/src/source_layout.h"

#include "base/src/record.h"
#include "base/src/uuid.h"
#include "core/src/records.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr std::string_view kBadLayout = "Bronlayout ongeldig";

}  // namespace

morvel_base::Result<void> SourceLayout::validate() const {
  // Both causes give the same error text, so a caller can't tell a bad id from a bad origin.
  if (!morvel_base::uuid::is_uuid(id) || !valid_source(source_id, source_fields)) {
    return Error(kBadLayout);
  }
  return {};
}

bj::value SourceLayout::to_json() const {
  bj::object object;
  object.emplace("id", id);
  // A missing source id is written as an explicit null, so the key is present in every written
  // record.
  object.emplace("source_id", source_id.has_value() ? bj::value(*source_id) : bj::value(nullptr));
  object.emplace("source_fields", source_fields_to_json(source_fields));
  return object;
}

morvel_base::Result<SourceLayout> SourceLayout::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"id", "source_id", "source_fields"};
  // These values index kFields, so both must keep the same order.
  enum Field : std::size_t { kId, kSourceId, kSourceFields };
  const record::Fields fields = TRY(
      record::Fields::read(json, kFields, {record::UnknownKeys::Skip, record::ArrayLength::Exact}));
  SourceLayout layout;
  layout.id = TRY(fields.text(kId));
  layout.source_id = TRY(fields.optional_text(kSourceId));
  const bj::value* cells = TRY(fields.value(kSourceFields));
  layout.source_fields = TRY(source_fields_from_json(*cells));
  return layout;
}

}  // namespace morvel_show_core
