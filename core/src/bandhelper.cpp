/*
 * Turns the JSON tables of an export into rows of text and decides which rows belong to an import.
 * table() builds the sorted rows, get() looks up one cell, and scoped() and visible() use get() to
 * hold a row against the project and user of the context. layouts() works on such a table without
 * applying either filter. The results own their text, except the view from get(), which points
 * into the row it was given.
 */
#include "core/src/bandhelper.h"

#include <algorithm>
#include <utility>

#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/records.h"

namespace morvel_show_core::bandhelper {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

Error bad_table(std::string_view name) {
  return Error("Ongeldige exporttabel " + std::string(name) + ": stringvelden verwacht");
}

// Whether one of the comma-separated pieces of `cell` is exactly `wanted`. Pieces are not
// trimmed and empty ones count, so "a,,b" holds the empty text too.
bool names(std::string_view cell, std::string_view wanted) {
  for (std::size_t pos = 0; pos != std::string_view::npos;) {
    // Whole pieces are compared, so "12" is not found in "112,13". The loop relies on next_piece()
    // to move `pos` on and to set it to npos after the last piece.
    if (morvel_base::text::next_piece(cell, ',', pos) == wanted) {
      return true;
    }
  }
  return false;
}

// An empty list names everybody.
bool in_list(std::string_view cell, std::string_view wanted) {
  return cell.empty() || names(cell, wanted);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Readers of the export

Result<Table> table(const bj::value& export_, std::string_view name) {
  const bj::object* tables = export_.if_object();
  if (tables == nullptr) {
    return Table{};
  }
  const bj::value* member = tables->if_contains(name);
  if (member == nullptr || member->is_null()) {
    return Table{};
  }
  const bj::object* rows = member->if_object();
  if (rows == nullptr) {
    return bad_table(name);
  }
  Table result;
  for (const auto& [row_id, row_value] : *rows) {
    const bj::object* cells = row_value.if_object();
    if (cells == nullptr) {
      return bad_table(name);
    }
    Row row;
    for (const auto& [column, cell] : *cells) {
      const bj::string* text = cell.if_string();
      // Numbers, booleans and null are not converted to text: one such cell refuses the whole
      // table.
      if (text == nullptr) {
        return bad_table(name);
      }
      row.insert_or_assign(std::string(column), std::string(*text));
    }
    result.insert_or_assign(std::string(row_id), std::move(row));
  }
  return result;
}

std::string_view get(const Row& row, std::string_view key) {
  std::string snake;
  snake.reserve(key.size() + 4);
  for (const char c : key) {
    // Only ASCII capitals are rewritten; other bytes are copied unchanged.
    if (c >= 'A' && c <= 'Z') {
      snake.push_back('_');
      snake.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      snake.push_back(c);
    }
  }
  // Presence decides, not content: an empty cell under the snake_case name is returned, and the
  // name as written is then not tried.
  if (const auto found = row.find(snake); found != row.end()) {
    return found->second;
  }
  if (const auto found = row.find(key); found != row.end()) {
    return found->second;
  }
  // A missing column thus looks the same as an empty cell, so a row without "projects" or "users"
  // is open to everyone.
  return {};
}

bool scoped(const Row& row, const Context& context) {
  return in_list(get(row, "projects"), context.project) && in_list(get(row, "users"), context.user);
}

bool visible(const Row& row, const Context& context) {
  // A row without an "active" cell counts as active. `include_inactive` plays no part here;
  // scoped() is the test that leaves activity out.
  return get(row, "active") != "0" && scoped(row, context);
}

// ---------------------------------------------------------------------------------------------
// Results

bj::value Converted::to_json() const {
  bj::array warning_texts;
  warning_texts.reserve(warnings.size());
  for (const std::string& warning : warnings) {
    warning_texts.emplace_back(warning);
  }
  bj::object object;
  object.emplace("bundle", bundle);
  object.emplace("warnings", std::move(warning_texts));
  object.emplace("layouts", layouts);
  object.emplace("trigger_defaults", trigger_defaults.to_json());
  object.emplace("settings_provenance", settings_provenance);
  return object;
}

// ---------------------------------------------------------------------------------------------
// Source layouts

std::vector<SourceLayout> layouts(const Table& layout_table) {
  std::vector<SourceLayout> result;
  result.reserve(layout_table.size());
  for (const auto& [row_id, row] : layout_table) {
    // The id is derived from the row id alone, not from the cells, while `source_fields` keeps a
    // copy of all of them.
    result.push_back(SourceLayout{
        .id = morvel_base::uuid::stable_id("layout", row_id),
        .source_id = row_id,
        .source_fields = SourceFields(row.begin(), row.end()),
    });
  }
  return result;
}

}  // namespace morvel_show_core::bandhelper
