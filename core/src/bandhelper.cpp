#include "core/src/bandhelper.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/src/record.h"
#include "base/src/sha256.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/records.h"

namespace morvel_show_core::bandhelper {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;

constexpr std::string_view kTooLarge = "Getal te groot";
constexpr std::string_view kByteOutOfRange = "De MIDI-bronwaarde moet tussen 0 en 127 liggen.";
constexpr std::string_view kBadDuration = "Ongeldige duur in bron";
constexpr std::string_view kBadLayout = "Bronlayout ongeldig";
constexpr std::string_view kStableIdPrefix = "morvel:bandhelper:";

// Three hours: the longest duration an imported cell may give.
constexpr std::int64_t kMaxSeconds = 10'800;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

Error bad_table(std::string_view name) {
  return Error("Ongeldige exporttabel " + std::string(name) + ": stringvelden verwacht");
}

// Whether one of the comma-separated pieces of `cell` is exactly `wanted`. Pieces are not
// trimmed and empty ones count, so "a,,b" holds the empty text too.
bool names(std::string_view cell, std::string_view wanted) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = cell.find(',', start);
    const std::string_view piece = cell.substr(start, comma - start);  // To the end at npos.
    if (piece == wanted) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    start = comma + 1;
  }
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
    if (c >= 'A' && c <= 'Z') {
      snake.push_back('_');
      snake.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      snake.push_back(c);
    }
  }
  if (const auto found = row.find(snake); found != row.end()) {
    return found->second;
  }
  if (const auto found = row.find(key); found != row.end()) {
    return found->second;
  }
  return {};
}

bool scoped(const Row& row, const Context& context) {
  return in_list(get(row, "projects"), context.project) && in_list(get(row, "users"), context.user);
}

bool visible(const Row& row, const Context& context) {
  return get(row, "active") != "0" && scoped(row, context);
}

Result<std::int64_t> first_integer(std::string_view text) {
  const auto start = std::find_if(text.begin(), text.end(), is_ascii_digit);
  if (start == text.end()) {
    return std::int64_t{0};
  }
  std::int64_t value = 0;
  for (auto it = start; it != text.end() && is_ascii_digit(*it); ++it) {
    const int digit = *it - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      return Error(kTooLarge);
    }
    value = value * 10 + digit;
  }
  const bool negative = start != text.begin() && *(start - 1) == '-';
  return negative ? -value : value;
}

Result<std::optional<std::uint8_t>> optional_byte(std::string_view text) {
  if (morvel_base::text::trim(text).empty()) {
    return std::optional<std::uint8_t>();
  }
  const std::int64_t value = TRY(first_integer(text));
  if (value < 0 || value > 127) {
    return Error(kByteOutOfRange);
  }
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(value));
}

Result<std::uint16_t> seconds(std::string_view text, std::uint16_t fallback) {
  if (text.empty()) {
    return fallback;
  }
  const std::int64_t value = TRY(first_integer(text));
  if (value < 0 || value > kMaxSeconds) {
    return Error(kBadDuration);
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> positive_seconds(std::string_view text, std::uint16_t fallback) {
  const std::uint16_t value = TRY(seconds(morvel_base::text::trim(text), fallback));
  return value == 0 ? fallback : value;
}

std::string stable_id(std::string_view kind, std::string_view id) {
  std::string source;
  source.reserve(kStableIdPrefix.size() + kind.size() + 1 + id.size());
  source.append(kStableIdPrefix).append(kind).append(":").append(id);
  const morvel_base::sha256::Digest digest = morvel_base::sha256::digest(source);
  morvel_base::uuid::Bytes bytes;
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // Version 5 (name-based).
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant.
  return morvel_base::uuid::hyphenated(bytes);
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
    result.push_back(SourceLayout{
        .id = stable_id("layout", row_id),
        .source_id = row_id,
        .source_fields = SourceFields(row.begin(), row.end()),
    });
  }
  return result;
}

Result<void> SourceLayout::validate() const {
  if (!morvel_base::uuid::is_uuid(id) || !valid_source(source_id, source_fields)) {
    return Error(kBadLayout);
  }
  return {};
}

bj::value SourceLayout::to_json() const {
  bj::object object;
  object.emplace("id", id);
  object.emplace("source_id", source_id.has_value() ? bj::value(*source_id) : bj::value(nullptr));
  object.emplace("source_fields", source_fields_to_json(source_fields));
  return object;
}

Result<SourceLayout> SourceLayout::from_json(const bj::value& json) {
  static constexpr std::string_view kFields[] = {"id", "source_id", "source_fields"};
  const record::Fields fields = TRY(
      record::Fields::read(json, kFields, {record::UnknownKeys::Skip, record::ArrayLength::Exact}));
  SourceLayout layout;
  layout.id = TRY(fields.text(0));
  layout.source_id = TRY(fields.optional_text(1));
  const bj::value* cells = TRY(fields.value(2));
  layout.source_fields = TRY(source_fields_from_json(*cells));
  return layout;
}

}  // namespace morvel_show_core::bandhelper
