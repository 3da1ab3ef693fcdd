/*
 * Turns a JSON object or positional array into a table of pointers, one slot per declared name,
 * and reads typed values out of those slots by index. Fields::read builds the table once; the
 * required readers then go through value(), which fails on an empty slot, and test the JSON type
 * after it. The readers with a default look at the slot first and then hand on to the required
 * ones, and the optional ones do so after absent(). The slots point into the caller's JSON, so
 * that tree has to stay in place while the fields are in use.
 */
#include "base/src/record.h"

#include <algorithm>

namespace morvel_base::record {
namespace {

namespace bj = boost::json;

// Nothing is escaped: a quote inside `name` comes out as it stands, so the result suits messages,
// not JSON.
std::string quoted(std::string_view name) {
  std::string text = "\"";
  text += name;
  text += '"';
  return text;
}

}  // namespace

Result<Fields> Fields::read(const bj::value& json, std::span<const std::string_view> names,
                            Shape shape) {
  // Every slot starts as nullptr, and a slot that nothing below fills is what the readers take for
  // a missing field.
  FieldValues values(names.size());
  if (const bj::array* array = json.if_array()) {
    const bool fits = shape.array_length == ArrayLength::Exact ? array->size() == names.size()
                                                               : array->size() <= names.size();
    if (!fits) {
      return Error("Het record heeft het verkeerde aantal velden.");
    }
    // With UpToFields, two elements for four names fill slots 0 and 1 and leave 2 and 3 missing.
    for (std::size_t i = 0; i < array->size(); ++i) {
      values[i] = &(*array)[i];
    }
    return Fields(names, std::move(values));
  }
  const bj::object* object = json.if_object();
  if (object == nullptr) {
    return Error("Het record is geen JSON-object.");
  }
  // Writers give the fields in declaration order or in key order: the search starts after
  // the field found last, and only names of the key's length and first byte are compared.
  std::size_t next = 0;
  // For names id, actor, parents, value and keys actor, id: actor is found at 1 on the second try
  // and sets `next` to 2; id is then tried at 2 and 3, wraps, and is found at 0.
  for (const bj::key_value_pair& member : *object) {
    const std::string_view key = member.key();
    std::size_t found = names.size();
    for (std::size_t tried = 0, at = next; tried < names.size(); ++tried, ++at) {
      if (at == names.size()) {
        at = 0;
      }
      const std::string_view name = names[at];
      // The sizes are compared first, so once `key` is known not to be empty, both front() calls
      // have a byte to read.
      if (name.size() == key.size() && (key.empty() || name.front() == key.front()) &&
          name == key) {
        found = at;
        break;
      }
    }
    if (found == names.size()) {
      if (shape.unknown_keys == UnknownKeys::Refuse) {
        return Error("Het record heeft een onbekend veld " + quoted(member.key()) + ".");
      }
      // A skipped key leaves `next` alone, so the following key still starts at the field expected
      // there.
      continue;
    }
    values[found] = &member.value();
    next = found + 1 == names.size() ? 0 : found + 1;
  }
  return Fields(names, std::move(values));
}

boost::json::value Fields::take(std::size_t index, boost::json::value& owner) const {
  static_cast<void>(owner);  // Named for the caller's sake: its ownership is what allows this.
  if (values_[index] == nullptr) {
    return nullptr;
  }
  // The cast is sound only because `owner` is a non-const value that holds this one. The slot
  // keeps its pointer, so after the move find() gives a JSON null rather than nullptr.
  return std::move(const_cast<boost::json::value&>(*values_[index]));
}

bool Fields::absent(std::size_t index) const {
  return values_[index] == nullptr || values_[index]->is_null();
}

Error invalid_field(std::string_view name) {
  return Error("Het veld " + quoted(name) + " heeft een ongeldige waarde.");
}

Error Fields::wrong_type(std::size_t index) const { return invalid_field(names_[index]); }

Error Fields::missing(std::size_t index) const {
  return Error("Het veld " + quoted(names_[index]) + " ontbreekt.");
}

// Only an empty slot fails here. A JSON null passes, and the typed readers turn it down with their
// own type test.
Result<const bj::value*> Fields::value(std::size_t index) const {
  if (values_[index] == nullptr) {
    return missing(index);
  }
  return values_[index];
}

Result<std::string> Fields::text(std::size_t index) const {
  const bj::value* found = TRY(value(index));
  if (const bj::string* string = found->if_string()) {
    // The text is copied out, whereas array() and object() answer pointers into the JSON.
    return std::string(*string);
  }
  return wrong_type(index);
}

Result<bool> Fields::boolean(std::size_t index) const {
  const bj::value* found = TRY(value(index));
  if (const bool* flag = found->if_bool()) {
    return *flag;
  }
  return wrong_type(index);
}

Result<const bj::array*> Fields::array(std::size_t index) const {
  const bj::value* found = TRY(value(index));
  if (const bj::array* array = found->if_array()) {
    return array;
  }
  return wrong_type(index);
}

Result<const bj::object*> Fields::object(std::size_t index) const {
  const bj::value* found = TRY(value(index));
  if (const bj::object* object = found->if_object()) {
    return object;
  }
  return wrong_type(index);
}

Result<double> Fields::number(std::size_t index) const {
  const bj::value* found = TRY(value(index));
  // Tested first because to_number throws on a value that is not a number.
  if (!found->is_number()) {
    return wrong_type(index);
  }
  return found->to_number<double>();
}

bj::array bytes_to_json(std::span<const std::uint8_t> bytes) {
  bj::array list;
  list.reserve(bytes.size());
  for (const std::uint8_t byte : bytes) {
    list.emplace_back(static_cast<std::uint64_t>(byte));
  }
  return list;
}

Result<std::vector<std::uint8_t>> Fields::bytes(std::size_t index) const {
  const bj::array* list = TRY(array(index));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(list->size());
  for (const bj::value& entry : *list) {
    // One entry such as 256, -1 or 1.0 fails the whole field, and the error names the field, not
    // the entry.
    const std::optional<std::uint8_t> byte = fitting_integer<std::uint8_t>(entry);
    if (!byte.has_value()) {
      return wrong_type(index);
    }
    bytes.push_back(*byte);
  }
  return bytes;
}

Result<std::string> Fields::text_or(std::size_t index, std::string_view fallback) const {
  if (values_[index] == nullptr) {
    return std::string(fallback);
  }
  return text(index);
}

Result<bool> Fields::boolean_or(std::size_t index, bool fallback) const {
  if (values_[index] == nullptr) {
    return fallback;
  }
  return boolean(index);
}

Result<std::optional<std::string>> Fields::optional_text(std::size_t index) const {
  // Past this test the field is present and not null, so text() can fail only on the type.
  if (absent(index)) {
    return std::optional<std::string>();
  }
  std::string value = TRY(text(index));
  return std::optional<std::string>(std::move(value));
}

Result<std::optional<bool>> Fields::optional_boolean(std::size_t index) const {
  if (absent(index)) {
    return std::optional<bool>();
  }
  const bool value = TRY(boolean(index));
  return std::optional<bool>(value);
}

Result<std::optional<double>> Fields::optional_number(std::size_t index) const {
  if (absent(index)) {
    return std::optional<double>();
  }
  const double value = TRY(number(index));
  return std::optional<double>(value);
}

Result<Tagged> read_tagged(const bj::value& json, std::string_view tag_key) {
  const bj::object* object = json.if_object();
  if (object == nullptr) {
    return Error("Het record is geen JSON-object.");
  }
  const bj::value* tag = object->if_contains(tag_key);
  if (tag == nullptr || !tag->is_string()) {
    return Error("Het veld " + quoted(tag_key) + " ontbreekt of is geen tekst.");
  }
  // The tag is a copy, but `object` still points into `json`. Its other keys are not checked here.
  return Tagged{std::string(tag->get_string()), object};
}

Result<TypedValue> read_typed_value(const bj::value& json) {
  // The order fixes the indices used below, and `fields` keeps a view of this array.
  static constexpr std::string_view kNames[] = {"type", "value"};
  // The default shape also takes a two-element array: ["x", 5] gives type x and value 5, while
  // ["x"] fails on its length.
  const Fields fields = TRY(Fields::read(json, kNames, Shape{}));
  TypedValue typed;
  typed.type = TRY(fields.text(0));
  typed.value = TRY(fields.value(1));
  return typed;
}

}  // namespace morvel_base::record
