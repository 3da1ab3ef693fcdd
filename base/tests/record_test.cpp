/*
 * Checks how JSON records, written as objects or as arrays, are matched to a list of field names
 * and read with strict types. The work has two stages: Fields::read judges the shape, such as
 * unknown keys and array length, and the accessors then judge each field by its index. Fields
 * refers to the parsed value instead of holding a copy, so the tests keep that value in a named
 * local for as long as they use its Fields. Tagged and typed values have readers of their own,
 * tested at the end.
 */
#include "base/src/record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"

namespace morvel_base::record {
namespace {

// The order matters: the indexes given to the accessors are positions in this list, and array
// records follow the same order. Moving a name changes what every test below reads.
constexpr std::string_view kFields[] = {"name", "count", "note"};

// Dereferences the parse result without a check, so pass only well-formed JSON.
boost::json::value parsed(std::string_view text) { return *json::parse(text, 4096); }

TEST(RecordFields, ReadsObjectAndPositionalForms) {
  for (const std::string_view text : {R"({"note":"x","count":3,"name":"a"})", R"(["a",3,"x"])"}) {
    SCOPED_TRACE(text);
    const boost::json::value json = parsed(text);
    const Result<Fields> fields = Fields::read(json, kFields, {});
    ASSERT_TRUE(fields.has_value()) << fields.error();
    EXPECT_EQ(*fields->text(0), "a");
    EXPECT_EQ(*fields->integer<int>(1), 3);
    // The first star opens the Result, the second the optional inside it, since an optional field
    // can be empty without being an error.
    EXPECT_EQ(**fields->optional_text(2), "x");
  }
}

TEST(RecordFields, TakeMovesTheFieldOutOfItsOwner) {
  // The object form lacks "note" while the array form holds an explicit null there; take answers
  // null for both.
  for (const std::string_view text :
       {R"({"count":3,"name":[1,{"a":2}]})", R"([[1,{"a":2}],3,null])"}) {
    SCOPED_TRACE(text);
    boost::json::value json = parsed(text);
    const Result<Fields> fields = Fields::read(json, kFields, {});
    ASSERT_TRUE(fields.has_value()) << fields.error();
    // The owner is passed in because the value is moved out of it. What stays behind is null,
    // which find then sees through the same Fields.
    EXPECT_EQ(fields->take(0, json), parsed(R"([1,{"a":2}])"));
    EXPECT_TRUE(fields->find(0)->is_null());
    EXPECT_EQ(*fields->integer<int>(1), 3);        // The other fields stay as they were.
    EXPECT_TRUE(fields->take(2, json).is_null());  // Missing.
  }
}

TEST(RecordFields, UnknownKeysRefusedOrSkippedPerRecord) {
  const boost::json::value json = parsed(R"({"name":"a","count":1,"extra":true})");
  EXPECT_FALSE(Fields::read(json, kFields, {UnknownKeys::Refuse, ArrayLength::Exact}).has_value());
  EXPECT_TRUE(Fields::read(json, kFields, {UnknownKeys::Skip, ArrayLength::Exact}).has_value());
}

TEST(RecordFields, ArrayLengthRules) {
  // Two elements for three names: Exact refuses them, while UpToFields accepts them and leaves
  // index 2 absent. Four elements are too many even for UpToFields.
  const boost::json::value short_form = parsed(R"(["a",1])");
  EXPECT_FALSE(
      Fields::read(short_form, kFields, {UnknownKeys::Refuse, ArrayLength::Exact}).has_value());
  const Result<Fields> up_to =
      Fields::read(short_form, kFields, {UnknownKeys::Refuse, ArrayLength::UpToFields});
  ASSERT_TRUE(up_to.has_value());
  EXPECT_TRUE(up_to->absent(2));
  EXPECT_FALSE(Fields::read(parsed(R"(["a",1,"x",4])"), kFields,
                            {UnknownKeys::Refuse, ArrayLength::UpToFields})
                   .has_value());
  // A bare number is neither an object nor an array, so there are no fields to read.
  EXPECT_FALSE(Fields::read(parsed("7"), kFields, {}).has_value());
}

TEST(RecordFields, TypesAndWidthsAreStrict) {
  struct Case {
    std::string name;
    std::string json;
    // Whether "count" can be read as a std::uint8_t, whose range is 0 to 255.
    bool int_ok;
  };
  const Case cases[] = {
      {"float ten", R"({"name":"a","count":10.0})", false},
      {"255 fits", R"({"name":"a","count":255})", true},
      {"256 too wide", R"({"name":"a","count":256})", false},
      {"negative", R"({"name":"a","count":-1})", false},
      {"text", R"({"name":"a","count":"1"})", false},
      {"null", R"({"name":"a","count":null})", false},
      {"missing", R"({"name":"a"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::json::value json = parsed(c.json);
    const Result<Fields> fields = Fields::read(json, kFields, {});
    // Reading succeeds in every case, even with "count" missing or of the wrong type; the error
    // appears only when the field is asked for.
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->integer<std::uint8_t>(1).has_value(), c.int_ok);
  }
  const boost::json::value json = parsed(R"({"name":7,"note":null})");
  const Fields fields = *Fields::read(json, kFields, {});
  // The sentences name the field and tell a wrong value from a missing one: "name" holds a number,
  // "count" is not there.
  EXPECT_EQ(fields.text(0).error(), "Het veld \"name\" heeft een ongeldige waarde.");
  EXPECT_EQ(fields.text(1).error(), "Het veld \"count\" ontbreekt.");
  // For an optional text, null is a success without a value, unlike in the accessors that take a
  // default.
  EXPECT_FALSE(fields.optional_text(2)->has_value());
  // This is 2^64 - 1, the largest unsigned 64-bit value. It must be refused for the signed type,
  // not wrapped to -1.
  EXPECT_EQ(fitting_integer<std::int64_t>(parsed("18446744073709551615")), std::nullopt);
  EXPECT_EQ(fitting_integer<std::uint64_t>(parsed("18446744073709551615")), 18446744073709551615u);
}

TEST(RecordFields, DefaultsStandInOnlyForMissingFields) {
  const boost::json::value missing = parsed(R"({})");
  const Result<Fields> none = Fields::read(missing, kFields, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none->text_or(0, "x"), "x");
  EXPECT_EQ(*none->integer_or<std::uint8_t>(1, 7), 7);
  EXPECT_EQ(*none->boolean_or(2, true), true);

  // Each stored value differs from the default passed below, so a default used by mistake would
  // show. 255 is also the top of the range.
  const boost::json::value present = parsed(R"({"name":"a","count":255,"note":false})");
  const Result<Fields> some = Fields::read(present, kFields, {});
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some->text_or(0, "x"), "a");
  EXPECT_EQ(*some->integer_or<std::uint8_t>(1, 7), 255);
  EXPECT_EQ(*some->boolean_or(2, true), false);

  // Null is a value of the wrong type, not a missing field; so is an integer out of range.
  const boost::json::value wrong = parsed(R"({"name":null,"count":256,"note":null})");
  const Result<Fields> bad = Fields::read(wrong, kFields, {});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->text_or(0, "x").error(), "Het veld \"name\" heeft een ongeldige waarde.");
  EXPECT_EQ(bad->integer_or<std::uint8_t>(1, 7).error(),
            "Het veld \"count\" heeft een ongeldige waarde.");
  EXPECT_EQ(bad->boolean_or(2, true).error(), "Het veld \"note\" heeft een ongeldige waarde.");
}

TEST(RecordTexts, WritesAListOfTextsInItsOrder) {
  // The repeated "b" before and after "a" shows that the list is neither sorted nor stripped of
  // duplicates.
  EXPECT_EQ(boost::json::value(texts_to_json(std::vector<std::string>{"b", "a", "b"})),
            parsed(R"(["b","a","b"])"));
  EXPECT_EQ(boost::json::value(texts_to_json(std::vector<std::string>{})), parsed("[]"));
}

TEST(RecordVariants, ReadTagAndTypedValue) {
  const boost::json::value midi = parsed(R"({"kind":"program","program":5})");
  const Result<Tagged> tagged = read_tagged(midi, "kind");
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->tag, "program");
  EXPECT_FALSE(read_tagged(parsed(R"({"kind":3})"), "kind").has_value());

  // The value stands before its type here, so the reader can't depend on key order. A missing
  // value or an extra key is refused below.
  const boost::json::value osc = parsed(R"({"value":0.5,"type":"f"})");
  const Result<TypedValue> typed = read_typed_value(osc);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->type, "f");
  EXPECT_TRUE(typed->value->is_double());
  EXPECT_FALSE(read_typed_value(parsed(R"({"type":"f"})")).has_value());
  EXPECT_FALSE(read_typed_value(parsed(R"({"type":"f","value":1,"x":0})")).has_value());
}

}  // namespace
}  // namespace morvel_base::record
