/*
 * Pins down how a native MIDI target is checked, written as JSON, read back and compared. Reading
 * and checking are separate steps: from_json accepts a port such as 255 that validate refuses, so
 * a target that was read is not yet known to be usable. An absent text and an empty one are kept
 * apart throughout.
 */
#include "output/src/native_midi.h"

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"

namespace morvel_output::native_midi {
namespace {

using morvel_base::Result;

// In the calls below {} means an absent text and "" a present but empty one. The arguments follow
// the order of the JSON keys and of the array form.
Target with(std::optional<std::string> ble_name, std::optional<std::string> ble_address,
            std::optional<std::string> usb_name, std::optional<std::string> usb_id,
            std::uint8_t port) {
  return Target{std::move(ble_name), std::move(ble_address), std::move(usb_name), std::move(usb_id),
                port};
}

TEST(TargetValidate, AcceptsWhatCanNameADeviceAndRefusesTheRest) {
  // The two sides of the length limit: 240 bytes pass and 241 are refused.
  const std::string longest(240, 'a');
  const std::string too_long(241, 'a');
  struct Case {
    std::string_view name;
    Target target;
    bool valid;
  };
  // One good text is enough, but each text that is present has to be good by itself: a tab as name
  // spoils a row with a valid address, and an empty address spoils one with a valid name. Ports
  // end at 31. An address is six colon-separated pairs of hex digits in either case. The em space
  // and U+0085 rows show that blanks and control characters are recognised beyond ASCII.
  const Case cases[] = {
      {"address of lower-case pairs", with({}, "a1:b2:c3:d4:e5:f6", {}, {}, 0), true},
      {"address of upper-case pairs", with({}, "A1:B2:C3:D4:E5:F6", {}, {}, 0), true},
      {"address alone decides", with("GP-50 BLE", "00:11:22:33:44:55", {}, {}, 3), true},
      {"only a usb id", with({}, {}, {}, "usb-1", 0), true},
      {"only a ble name", with("GP-50 BLE", {}, {}, {}, 0), true},
      {"only a usb name", with({}, {}, "Interface", {}, 0), true},
      {"port 31", with("GP-50 BLE", {}, {}, {}, 31), true},
      {"name of 240 bytes", with(longest, {}, {}, {}, 0), true},
      {"port 32", with("GP-50 BLE", {}, {}, {}, 32), false},
      {"port 255", with("GP-50 BLE", {}, {}, {}, 255), false},
      {"pairs joined by hyphens", with({}, "a1-b2-c3-d4-e5-f6", {}, {}, 0), false},
      {"five pairs", with({}, "a1:b2:c3:d4:e5", {}, {}, 0), false},
      {"seven pairs", with({}, "a1:b2:c3:d4:e5:f6:07", {}, {}, 0), false},
      {"a group of three digits", with({}, "a1:b2:c3:d4:e5:f67", {}, {}, 0), false},
      {"a group of one digit", with({}, "a1:b2:c3:d4:e5:f", {}, {}, 0), false},
      {"no hex digit", with({}, "a1:b2:c3:d4:e5:g6", {}, {}, 0), false},
      {"empty address", with("GP-50 BLE", "", {}, {}, 0), false},
      {"name of only spaces", with("   ", {}, {}, {}, 0), false},
      {"usb id of only an em space", with({}, {}, {}, "\u2003", 0), false},
      {"empty usb name", with({}, {}, "", "usb-1", 0), false},
      {"name of 241 bytes", with(too_long, {}, {}, {}, 0), false},
      {"control character", with({}, {}, "Inter\nface", {}, 0), false},
      {"C1 control character", with({}, {}, {}, "usb\u00851", 0), false},
      {"bad name beside a good address", with("\t", "a1:b2:c3:d4:e5:f6", {}, {}, 0), false},
      {"no text at all", with({}, {}, {}, {}, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = c.target.validate();
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked.has_value()) {
      // The same error comes back for each kind of fault, so a caller cannot tell from it which
      // field was wrong.
      EXPECT_EQ(checked.error(), kInvalidTarget);
    }
  }
}

TEST(TargetJson, WritesAllFiveKeysInOrderAndReadsThemBack) {
  const Target target = with("GP-50 BLE", {}, {}, "usb-1", 2);
  // Absent texts are written as null and not left out, and the text comparison fixes the key order
  // as well.
  EXPECT_EQ(morvel_base::json::record_text(target.to_json()),
            R"({"ble_name":"GP-50 BLE","ble_address":null,"usb_name":null,"usb_id":"usb-1",)"
            R"("port":2})");
  const Result<Target> read = Target::from_json(target.to_json());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, target);
}

TEST(TargetJson, ReadsMissingTextsAsAbsentAndAMissingPortAsZero) {
  struct Case {
    std::string_view name, json;
    Target expected;
  };
  // The array form goes by position: in the array row, USB in third place becomes usb_name and 4
  // in fifth place the port. The port may be left off the end, which makes it 0, just like a null
  // or missing port in an object.
  const Case cases[] = {
      {"only a name", R"({"ble_name":"GP-50 BLE"})", with("GP-50 BLE", {}, {}, {}, 0)},
      {"nulls", R"({"ble_name":null,"ble_address":"a1:b2:c3:d4:e5:f6","usb_name":null,"port":7})",
       with({}, "a1:b2:c3:d4:e5:f6", {}, {}, 7)},
      {"port 255", R"({"usb_id":"x","port":255})", with({}, {}, {}, "x", 255)},
      {"array", R"(["GP-50 BLE",null,"USB",null,4])", with("GP-50 BLE", {}, "USB", {}, 4)},
      {"null port", R"({"ble_name":"GP-50 BLE","port":null})", with("GP-50 BLE", {}, {}, {}, 0)},
      {"array without its port", R"(["GP-50 BLE",null,null,null])",
       with("GP-50 BLE", {}, {}, {}, 0)},
      {"array of nulls", R"([null,"a1:b2:c3:d4:e5:f6",null,null,null])",
       with({}, "a1:b2:c3:d4:e5:f6", {}, {}, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Target> read = Target::from_json(boost::json::parse(c.json));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(TargetJson, RefusesWhatIsNoTarget) {
  // The port must be a JSON integer that fits in eight bits, so 256 and -1 fail, and 1.0 fails too
  // because it is parsed as a floating-point number. An array of six elements is refused, not cut
  // off after the fifth.
  const std::string_view cases[] = {
      R"({"ble_name":"GP-50 BLE","port":256})",
      R"({"ble_name":"GP-50 BLE","port":-1})",
      R"({"ble_name":"GP-50 BLE","port":1.0})",
      R"({"name":"GP-50 BLE"})",
      R"({"ble_name":5})",
      R"(["GP-50 BLE",null,null,null,4,5])",
      R"(["GP-50 BLE",null,null,null,256])",
      R"("GP-50 BLE")",
  };
  for (const std::string_view json : cases) {
    SCOPED_TRACE(json);
    // The rows are well-formed JSON, since parse would throw otherwise; the refusal therefore
    // comes from from_json.
    EXPECT_FALSE(Target::from_json(boost::json::parse(json)).has_value());
  }
}

TEST(TargetEquality, AnAbsentTextEqualsOnlyAnAbsentText) {
  EXPECT_EQ(with("A", {}, {}, {}, 1), with("A", {}, {}, {}, 1));
  // An empty address does not count as a missing one, although neither names a device.
  EXPECT_NE(with("A", {}, {}, {}, 1), with("A", "", {}, {}, 1));
  EXPECT_NE(with("A", {}, {}, {}, 1), with("a", {}, {}, {}, 1));
  EXPECT_NE(with("A", {}, {}, {}, 1), with("A", {}, {}, {}, 2));
}

}  // namespace
}  // namespace morvel_output::native_midi
