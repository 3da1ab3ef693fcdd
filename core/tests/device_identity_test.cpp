/*
 * Pins down how a device identity of three texts (name, platform and model) is checked, read and
 * written. validate() guards lengths and control characters, from_json() builds the record from an
 * object or an array, and value() joins an actor id with the three texts. Expected JSON is
 * compared as whole strings, so key order counts as much as content.
 */
#include "core/src/device_identity.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::device_identity {
namespace {

namespace bj = boost::json;
using testing_support::parsed;
using testing_support::repeated;

TEST(IdentityValidate, LimitsOfEachField) {
  struct Case {
    std::string_view name;
    Identity identity;
    bool valid;
  };
  // Each limit is tried at its last good length and one past it. Lengths count characters, not
  // bytes: forty "€" take 120 bytes in UTF-8 and still pass. U+0085 is a control character and is
  // refused like tab and line feed, while U+00A0, a no-break space, is allowed.
  const Case cases[] = {
      {"all empty", {}, true},
      {"name of 40", {repeated("a", 40), "", ""}, true},
      {"name of 40 multi-byte characters", {repeated("€", 40), "", ""}, true},
      {"name of 41", {repeated("a", 41), "", ""}, false},
      {"platform of 20", {"", repeated("p", 20), ""}, true},
      {"platform of 21", {"", repeated("p", 21), ""}, false},
      {"model of 100", {"", "", repeated("m", 100)}, true},
      {"model of 101", {"", "", repeated("m", 101)}, false},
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

  // An array is read by position and may stop early: the third text, not given here, becomes
  // empty.
  EXPECT_EQ(*Identity::from_json(parsed(R"(["Laptop","linux"])")),
            (Identity{"Laptop", "linux", ""}));
  // An absent key means empty, but a key that is present must be known and hold a string, so null
  // is not a way to leave a text out.
  EXPECT_FALSE(Identity::from_json(parsed(R"({"name":"a","os":"b"})")).has_value());
  EXPECT_FALSE(Identity::from_json(parsed(R"({"name":null})")).has_value());
  EXPECT_FALSE(Identity::from_json(parsed(R"({"name":7})")).has_value());
  EXPECT_FALSE(Identity::from_json(parsed(R"(["a","b","c","d"])")).has_value());
}

TEST(IdentityValue, CarriesTheActorAndAllThreeTexts) {
  const std::string actor = "00000000-0000-4000-8000-000000000001";
  // The canonical text sorts its keys, hence model before name, whereas record_text above keeps
  // name, platform, model. Empty texts are written out, not dropped.
  EXPECT_EQ(morvel_base::json::canonical_text(value(actor, Identity{})),
            R"({"id":"00000000-0000-4000-8000-000000000001","model":"","name":"",)"
            R"("platform":""})");
  EXPECT_EQ(morvel_base::json::canonical_text(value(actor, Identity{"Laptop", "linux", "X1"})),
            R"({"id":"00000000-0000-4000-8000-000000000001","model":"X1","name":"Laptop",)"
            R"("platform":"linux"})");
}

}  // namespace
}  // namespace morvel_show_core::device_identity
