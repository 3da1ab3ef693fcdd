/*
 * Judges the fields of a record and answers only yes or no, giving no reason. The two text checks
 * are the building blocks: valid_source applies valid_text to each key and valid_multiline to each
 * value, then weighs the whole map as JSON text. One-line text is measured in characters,
 * multi-line text and the JSON total in bytes.
 */
#include "core/src/field_checks.h"

#include <algorithm>

#include "base/src/json.h"
#include "base/src/text.h"

namespace morvel_show_core {
namespace {

constexpr std::size_t kMaxSourceId = 100;
constexpr std::size_t kMaxSourceFields = 160;
constexpr std::size_t kMaxSourceKey = 100;
constexpr std::size_t kMaxSourceValue = 16'000;
constexpr std::size_t kMaxSourceText = 24'000;

bool valid_source_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSourceId && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == ':' || c == '_';
  });
}

}  // namespace

bool valid_text(std::string_view text, std::size_t minimum, std::size_t maximum) {
  if (!morvel_base::text::is_utf8(text)) {
    return false;
  }
  // Counting characters has a meaning only once the UTF-8 check has passed; "é" counts as one
  // although it takes two bytes.
  const std::size_t characters = morvel_base::text::scalar_count(text);
  return characters >= minimum && characters <= maximum && !morvel_base::text::has_control(text);
}

bool valid_multiline(std::string_view text, std::size_t maximum) {
  return text.size() <= maximum && morvel_base::text::is_utf8(text) &&
         !morvel_base::text::has_control_except(text, morvel_base::text::kMultiLineControls);
}

bool valid_source(const std::optional<std::string>& source_id, const SourceFields& source_fields) {
  if (source_id.has_value() && !valid_source_id(*source_id)) {
    return false;
  }
  if (source_fields.size() > kMaxSourceFields) {
    return false;
  }
  // {"key":"value",...} in key order: braces, a colon per entry and a comma between entries.
  std::size_t text_size = 2 + (source_fields.empty() ? 0 : source_fields.size() * 2 - 1);
  std::string quoted;
  for (const auto& [key, value] : source_fields) {
    if (!valid_text(key, 1, kMaxSourceKey) || !valid_multiline(value, kMaxSourceValue)) {
      return false;
    }
    // The quotes and escapes count too: for {"a":"b"} the punctuation gives 3 and the two quoted
    // texts 6, 9 bytes in all. A line feed in a value takes at least two bytes here, so a map can
    // fail on this total while each value is within its own limit.
    quoted.clear();
    morvel_base::json::append_string(quoted, key);
    morvel_base::json::append_string(quoted, value);
    text_size += quoted.size();
  }
  return text_size <= kMaxSourceText;
}

}  // namespace morvel_show_core
