#include "core/src/device_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/src/json.h"

namespace morvel_show_core::device_identity {
namespace {

namespace bj = boost::json;

bj::value parsed(std::string_view text) {
  morvel_base::Result<bj::value> value = morvel_base::json::parse(text, 1 << 20);
  EXPECT_TRUE(value.has_value()) << value.error();
  return value.has_value() ? std::move(value).value() : bj::value();
}

std::string repeat(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) {
    text += part;
  }
  return text;
}

TEST(IdentityValidate, LimitsOfEachField) {
  struct Case {
    std::string_view name;
    Identity identity;
    bool valid;
  };
  const Case cases[] = {
      {"all empty", {}, true},
      {"name of 40", {repeat("a", 40), "", ""}, true},
      {"name of 40 multi-byte characters", {repeat("€", 40), "", ""}, true},
      {"name of 41", {repeat("a", 41), "", ""}, false},
      {"platform of 20", {"", repeat("p", 20), ""}, true},
      {"platform of 21", {"", repeat("p", 21), ""}, false},
      {"model of 100", {"", "", repeat("m", 100)}, true},
      {"model of 101", {"", "", repeat("m", 101)}, false},
      {"tab in the name", {"a\tb", "", ""}, false},
      {"line feed in the platform", {"", "linux\n", ""}, false},
      {"U+0085 in the model", {"", "", "x\u0085"}, false},
      {"U+00A0 in the name", {"a\u00a0b", "", ""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<void> checked = c.identity.validate();
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked.has_value()) {
      // The one sentence names the device name, whichever field is at fault.
      EXPECT_EQ(checked.error(),
                "Gebruik een apparaatnaam van maximaal 40 tekens, zonder speciale "
                "besturingstekens.");
    }
  }
}

TEST(IdentityReader, MissingKeysAreEmptyAndUnknownKeysRefuse) {
  const morvel_base::Result<Identity> partial =
      Identity::from_json(parsed(R"({"platform":"linux"})"));
  ASSERT_TRUE(partial.has_value()) << partial.error();
  EXPECT_EQ(*partial, (Identity{"", "linux", ""}));
  EXPECT_EQ(morvel_base::json::record_text(partial->to_json()),
            R"({"name":"","platform":"linux","model":""})");

  EXPECT_EQ(*Identity::from_json(parsed(R"(["Laptop","linux"])")),
            (Identity{"Laptop", "linux", ""}));
  EXPECT_FALSE(Identity::from_json(parsed(R"({"name":"a","os":"b"})")).has_value());
  EXPECT_FALSE(Identity::from_json(parsed(R"({"name":null})")).has_value());
  EXPECT_FALSE(Identity::from_json(parsed(R"({"name":7})")).has_value());
  EXPECT_FALSE(Identity::from_json(parsed(R"(["a","b","c","d"])")).has_value());
}

TEST(IdentityValue, CarriesTheActorAndAllThreeTexts) {
  const std::string actor = "00000000-0000-4000-8000-000000000001";
  EXPECT_EQ(morvel_base::json::canonical_text(value(actor, Identity{})),
            R"({"id":"00000000-0000-4000-8000-000000000001","model":"","name":"",)"
            R"("platform":""})");
  EXPECT_EQ(morvel_base::json::canonical_text(value(actor, Identity{"Laptop", "linux", "X1"})),
            R"({"id":"00000000-0000-4000-8000-000000000001","model":"X1","name":"Laptop",)"
            R"("platform":"linux"})");
}

}  // namespace
}  // namespace morvel_show_core::device_identity
