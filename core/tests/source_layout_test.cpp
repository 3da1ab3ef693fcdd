/*
 * Pins how a SourceLayout is checked, written and read: validate() judges the ids, the origin and
 * the field map, to_json gives one exact text, and from_json takes an object or a positional
 * array. Reading and judging are separate steps, so from_json reads a short id such as "x" by
 * shape alone.
 */
#include "core/src/source_layout.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

using morvel_base::Result;
using morvel_base::uuid::stable_id;
using testing_support::parsed;

TEST(SourceLayoutRecord, ValidateRefusesBadIdsAndOrigins) {
  const SourceLayout good{stable_id("layout", "1"), "1", {{"name", "A"}}};
  EXPECT_TRUE(good.validate().has_value());
  SourceLayout braced = good;
  // The id may stand in braces: validate() takes the same UUID with and without them.
  braced.id = "{" + good.id + "}";
  EXPECT_TRUE(braced.validate().has_value());
  SourceLayout no_source = good;
  no_source.source_id.reset();
  EXPECT_TRUE(no_source.validate().has_value());

  SourceLayout not_uuid = good;
  not_uuid.id = "layout-1";
  SourceLayout spaced = good;
  spaced.source_id = "row 1";
  SourceLayout empty_key = good;
  empty_key.source_fields = {{"", "x"}};
  SourceLayout too_many = good;
  // The copy already holds "name", so with f0 to f160 the map ends at 162 entries.
  for (int i = 0; i < 161; ++i) {
    too_many.source_fields["f" + std::to_string(i)] = "v";
  }
  // Each bad layout differs from the good one in a single member, so the refusal can come from
  // that member alone.
  for (const SourceLayout* bad : {&not_uuid, &spaced, &empty_key, &too_many}) {
    const Result<void> checked = bad->validate();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "Bronlayout ongeldig");
  }
}

TEST(SourceLayoutRecord, JsonFormsRoundTrip) {
  // The fields are given as b, a and expected as a, b: the text must not depend on insertion
  // order.
  const SourceLayout layout{stable_id("layout", "7"), "7", {{"b", "2"}, {"a", "1"}}};
  const std::string text = morvel_base::json::record_text(layout.to_json());
  EXPECT_EQ(text,
            R"({"id":")" + layout.id + R"(","source_id":"7","source_fields":{"a":"1","b":"2"}})");
  const Result<SourceLayout> back = SourceLayout::from_json(parsed(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, layout);

  const SourceLayout none{layout.id, std::nullopt, {}};
  EXPECT_EQ(morvel_base::json::record_text(none.to_json()),
            R"({"id":")" + layout.id + R"(","source_id":null,"source_fields":{}})");

  struct Case {
    std::string_view name, json;
    SourceLayout expected;
  };
  // The array form is read by position as id, source id, fields. A source id that is null or, in
  // the object form, absent reads as nullopt.
  const Case cases[] = {
      {"array", R"(["x","7",{"a":"1"}])", {"x", "7", {{"a", "1"}}}},
      {"array with null source", R"(["x",null,{}])", {"x", std::nullopt, {}}},
      {"source absent", R"({"source_fields":{},"id":"x"})", {"x", std::nullopt, {}}},
      {"other members ignored",
       R"({"id":"x","source_fields":{},"extra":1})",
       {"x", std::nullopt, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<SourceLayout> read = SourceLayout::from_json(parsed(c.json));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(SourceLayoutRecord, ReaderRefusesMissingMembersAndWrongShapes) {
  // The fields are required and null does not stand in for them; a source id that is present must
  // be text or null, and the array must have exactly three elements.
  for (const std::string_view json : {
           R"({"source_fields":{}})",
           R"({"id":"x"})",
           R"({"id":"x","source_fields":null})",
           R"({"id":5,"source_fields":{}})",
           R"({"id":"x","source_id":5,"source_fields":{}})",
           R"({"id":"x","source_fields":{"a":1}})",
           R"(["x","7"])",
           R"(["x","7",{},1])",
           R"("x")",
       }) {
    SCOPED_TRACE(json);
    const Result<SourceLayout> read = SourceLayout::from_json(parsed(json));
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().empty());
  }
}

}  // namespace
}  // namespace morvel_show_core
