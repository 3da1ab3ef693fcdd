#include "core/src/field_checks.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/tests/records_fixture.h"

namespace morvel_show_core {
namespace {

using testing_support::repeated;

TEST(ValidSource, FieldCountKeyLengthAndCompactTextSize) {
  // Two entries under keys "a" and "b": braces, one comma, two colons, four quotes around the
  // keys and four around the values, so 15 bytes of framing besides the values.
  const auto two_values = [](std::string first, std::string second) {
    return SourceFields{{"a", std::move(first)}, {"b", std::move(second)}};
  };
  SourceFields many;
  for (std::size_t i = 0; i < 160; ++i) {
    many[std::to_string(1000 + i)] = "v";
  }
  SourceFields too_many = many;
  too_many["x"] = "v";
  struct Case {
    std::string_view name;
    SourceFields fields;
    bool valid;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"160 entries", many, true},
      {"161 entries", too_many, false},
      {"key of 100 characters", {{repeated("é", 100), ""}}, true},
      {"key of 101 characters", {{repeated("é", 101), ""}}, false},
      {"empty key", {{"", "v"}}, false},
      {"key with a line feed", {{"a\nb", "v"}}, false},
      {"value of 16000 bytes", {{"a", repeated("v", 16000)}}, true},
      {"value of 16001 bytes", {{"a", repeated("v", 16001)}}, false},
      {"value with a form feed", {{"a", "v\fw"}}, false},
      {"text of 24000 bytes", two_values(repeated("v", 16000), repeated("w", 7985)), true},
      {"text of 24001 bytes", two_values(repeated("v", 16000), repeated("w", 7986)), false},
      // A tab is one byte in the value and two ("\t") in the compact text.
      {"text of 24001 bytes by an escape",
       two_values(repeated("v", 16000), repeated("w", 7984) + "\t"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_source(std::nullopt, c.fields), c.valid);
  }
}

}  // namespace
}  // namespace morvel_show_core
