// Helpers for reading typed records out of JSON values: a record comes as an object of named
// fields or as a positional array of its fields in declaration order; unknown keys are
// refused or skipped, per record; tagged variants carry their case under "kind" or as
// "type" and "value". The failures are neutral Dutch descriptions that callers replace by
// their own sentence.
//
//   constexpr std::string_view kFields[] = {"id", "actor", "parents", "value"};
//   const record::Fields fields = TRY(record::Fields::read(json, kFields, {}));
//   std::string id = TRY(fields.text(0));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_base::record {

enum class UnknownKeys { Refuse, Skip };

// How long a positional array may be: exactly as many elements as there are fields, or any
// number up to that (the missing trailing fields then count as absent).
enum class ArrayLength { Exact, UpToFields };

struct Shape {
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
  ArrayLength array_length = ArrayLength::Exact;
};

// The values of a record's fields by index, kept inline for records of up to 24 fields (as good
// as every record), so that reading a record allocates nothing for them.
class FieldValues {
 public:
  explicit FieldValues(std::size_t count) : count_(count) {
    if (count_ > kInline) {
      more_.assign(count_, nullptr);
    }
  }
  const boost::json::value*& operator[](std::size_t index) {
    return count_ > kInline ? more_[index] : inline_[index];
  }
  const boost::json::value* operator[](std::size_t index) const {
    return count_ > kInline ? more_[index] : inline_[index];
  }

 private:
  static constexpr std::size_t kInline = 24;
  std::size_t count_;
  std::array<const boost::json::value*, kInline> inline_{};
  std::vector<const boost::json::value*> more_;
};

// The fields of one record, by their index in the declaration. Borrows from the JSON value
// it was read from, which must outlive it.
class Fields {
 public:
  // Accepts an object (keys in any order; a key not among `names` is refused or skipped as
  // `shape` says) or an array of the fields in declaration order. `names` must outlive the
  // result.
  static Result<Fields> read(const boost::json::value& json,
                             std::span<const std::string_view> names, Shape shape);

  // The field's value, or nullptr when it is missing. JSON null is returned as a value.
  const boost::json::value* find(std::size_t index) const { return values_[index]; }
  // Moves the field's value out of `owner`, the value these fields were read from, which the
  // caller owns and may change: a large field is then handed on without a copy. Null when the
  // field is missing; the field reads as null afterwards.
  boost::json::value take(std::size_t index, boost::json::value& owner) const;
  // Missing or JSON null.
  bool absent(std::size_t index) const;
  std::string_view name(std::size_t index) const { return names_[index]; }

  // Required fields: missing, null or of another JSON type is a failure.
  Result<const boost::json::value*> value(std::size_t index) const;
  Result<std::string> text(std::size_t index) const;
  Result<bool> boolean(std::size_t index) const;
  Result<const boost::json::array*> array(std::size_t index) const;
  Result<const boost::json::object*> object(std::size_t index) const;
  // An integer that fits `Int`; a float (even 10.0) is a failure.
  template <typename Int>
  Result<Int> integer(std::size_t index) const;
  // Any number, integers included.
  Result<double> number(std::size_t index) const;
  // An array of JSON integers 0..255, such as MIDI data.
  Result<std::vector<std::uint8_t>> bytes(std::size_t index) const;

  // Fields with a default: missing gives `fallback`; present, JSON null included, the value
  // must have the type, as for a required field.
  Result<std::string> text_or(std::size_t index, std::string_view fallback) const;
  Result<bool> boolean_or(std::size_t index, bool fallback) const;
  template <typename Int>
  Result<Int> integer_or(std::size_t index, Int fallback) const;

  // Optional fields: missing or null gives nullopt; another type is a failure.
  Result<std::optional<std::string>> optional_text(std::size_t index) const;
  Result<std::optional<bool>> optional_boolean(std::size_t index) const;
  template <typename Int>
  Result<std::optional<Int>> optional_integer(std::size_t index) const;
  Result<std::optional<double>> optional_number(std::size_t index) const;

 private:
  Fields(std::span<const std::string_view> names, FieldValues values)
      : names_(names), values_(std::move(values)) {}
  Error wrong_type(std::size_t index) const;
  Error missing(std::size_t index) const;

  std::span<const std::string_view> names_;
  FieldValues values_;
};

// The neutral failure of a field whose value does not read: `Het veld "name" heeft een
// ongeldige waarde.`
Error invalid_field(std::string_view name);

// The JSON form of a list of texts (a vector, a set): an array of them, in the list's order.
template <typename Texts>
boost::json::array texts_to_json(const Texts& texts) {
  boost::json::array array;
  array.reserve(texts.size());
  for (const auto& text : texts) {
    array.emplace_back(text);
  }
  return array;
}

// The JSON form that Fields::bytes reads: an array of the integers.
boost::json::array bytes_to_json(std::span<const std::uint8_t> bytes);

// The integer in `value` when it fits `Int`; nullopt for floats, other types and overflow.
template <typename Int>
std::optional<Int> fitting_integer(const boost::json::value& value) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  if (const std::int64_t* number = value.if_int64()) {
    if constexpr (std::is_signed_v<Int>) {
      if (*number < std::numeric_limits<Int>::min() || *number > std::numeric_limits<Int>::max()) {
        return std::nullopt;
      }
    } else {
      if (*number < 0 || static_cast<std::uint64_t>(*number) > std::numeric_limits<Int>::max()) {
        return std::nullopt;
      }
    }
    return static_cast<Int>(*number);
  }
  if (const std::uint64_t* number = value.if_uint64()) {
    if (*number > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return std::nullopt;
    }
    return static_cast<Int>(*number);
  }
  return std::nullopt;
}

template <typename Int>
Result<Int> Fields::integer(std::size_t index) const {
  const boost::json::value* found = values_[index];
  if (found == nullptr) {
    return missing(index);
  }
  const std::optional<Int> number = fitting_integer<Int>(*found);
  if (!number.has_value()) {
    return wrong_type(index);
  }
  return *number;
}

template <typename Int>
Result<Int> Fields::integer_or(std::size_t index, Int fallback) const {
  if (values_[index] == nullptr) {
    return fallback;
  }
  return integer<Int>(index);
}

template <typename Int>
Result<std::optional<Int>> Fields::optional_integer(std::size_t index) const {
  if (absent(index)) {
    return std::optional<Int>();
  }
  const std::optional<Int> number = fitting_integer<Int>(*values_[index]);
  if (!number.has_value()) {
    return wrong_type(index);
  }
  return std::optional<Int>(*number);
}

// One case of a tagged variant: the tag's text and the whole object (the tag included).
struct Tagged {
  std::string tag;
  const boost::json::object* object = nullptr;
};

// Reads an object whose case is named by the text under `tag_key` (such as "kind").
Result<Tagged> read_tagged(const boost::json::value& json, std::string_view tag_key);

// A "type"/"value" pair: the type text and the value (which must be present, any JSON).
struct TypedValue {
  std::string type;
  const boost::json::value* value = nullptr;
};

// Reads {"type": text, "value": any}; other keys are refused.
Result<TypedValue> read_typed_value(const boost::json::value& json);

// The writing side of an optional field: the text, or null when there is none.
inline boost::json::value optional_json(const std::optional<std::string>& text) {
  return text.has_value() ? boost::json::value(*text) : boost::json::value(nullptr);
}

}  // namespace morvel_base::record
