/*
 * Pins down how trigger settings, preset options and OSC messages are read from JSON, written back
 * as text and validated. Reading and validating are separate steps: from_json refuses wrong types,
 * unknown keys and numbers that do not fit, while limits such as the longest wait or the largest
 * count are left to validate, so a value can be read and still be invalid. The tests walk tables
 * of cases, either JSON texts to parse or small functions that change one thing in a good object.
 * The checks nest as the data does: a preset holds messages, and a message holds typed values.
 */
#include "core/src/trigger_settings.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::trigger {
namespace {

namespace bj = boost::json;
using testing_support::error_of;
using testing_support::parsed;
using testing_support::repeated;

constexpr std::string_view kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The three keys sample_device_audio, accompany_devices and devices_only are absent because the
// default leaves them unset. Key order counts, since the tests compare whole texts.
constexpr std::string_view kDefaultText =
    R"({"all_presets":false,"external_sampler":true,"between_presets_ms":0,)"
    R"("component_order":[1,4,6,2,3,5],"after_component_ms":0,"serial_queue":false,)"
    R"("wrap":false,"song_select":false,"selection_action":false})";

// Distinct UUID texts: the last twelve digits count up.
std::vector<std::string> uuids(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    // The index makes each text different, so a list of 129 can fail only on its length and not on
    // the rule against repeated devices.
    ids.push_back(testing_support::numbered_uuid(i, "67e55044-10b1-426f-9247-"));
  }
  return ids;
}

// Comparing text rather than JSON values also checks key order and number spelling, which
// Boost.JSON's own object equality ignores.
std::string text_of(const bj::value& json) { return morvel_base::json::record_text(json); }

// Settings --------------------------------------------------------------------------------

TEST(SettingsJson, EmptyObjectIsTheDefaultAndTheDefaultWritesNineKeys) {
  const morvel_base::Result<Settings> read = Settings::from_json(parsed("{}"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, Settings::default_());
  EXPECT_EQ(text_of(Settings::default_().to_json()), kDefaultText);
  EXPECT_EQ(error_of(Settings::default_().validate()), "");
  EXPECT_TRUE(Settings::default_().external_sampler);
}

TEST(SettingsJson, ReadsObjectAndArrayFormsAndWritesOptionalKeysWhenSet) {
  // Differs from the default in every field but all_presets, so a field that is dropped or swapped
  // on the way shows up in the comparison.
  Settings full;
  full.all_presets = false;
  full.external_sampler = false;
  full.sample_device_audio = true;
  full.accompany_devices = {std::string(kId)};
  full.devices_only = true;
  full.between_presets_ms = 10'000;
  full.component_order = {6, 5, 4, 3, 2, 1};
  // The largest 32-bit unsigned value. It is far above the 10000 that validate allows, which shows
  // that reading checks only that the number fits.
  full.after_component_ms = 4'294'967'295;
  full.serial_queue = true;
  full.wrap = true;
  full.song_select = true;
  full.selection_action = true;
  const std::string full_text =
      R"({"all_presets":false,"external_sampler":false,"sample_device_audio":true,)"
      R"("accompany_devices":[")" +
      std::string(kId) +
      R"("],"devices_only":true,"between_presets_ms":10000,"component_order":[6,5,4,3,2,1],)"
      R"("after_component_ms":4294967295,"serial_queue":true,"wrap":true,"song_select":true,)"
      R"("selection_action":true})";
  EXPECT_EQ(text_of(full.to_json()), full_text);

  Settings first_only;
  first_only.all_presets = true;
  Settings wrap_only;
  wrap_only.wrap = true;
  struct Case {
    std::string json;
    Settings settings;
  };
  // The array form lists twelve entries in the same order as the written keys. A shorter array
  // fills fields from the front and leaves the rest at their defaults, so "[true]" sets only
  // all_presets and "[]" gives the default.
  const Case cases[] = {
      {full_text, full},
      {R"([false,false,true,[")" + std::string(kId) +
           R"("],true,10000,[6,5,4,3,2,1],4294967295,true,true,true,true])",
       full},
      {"[true]", first_only},
      {"[]", Settings::default_()},
      {R"({"wrap":true})", wrap_only},
      {R"({"component_order":[]})",
       [] {
         Settings s;
         // An empty order is kept as empty and not replaced by the default six numbers; reading
         // does not check the length.
         s.component_order.clear();
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const morvel_base::Result<Settings> read = Settings::from_json(parsed(c.json));
    // ASSERT rather than EXPECT, because the next line dereferences the result. A failure here
    // leaves the whole test, so later cases do not run.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.settings);
  }
}

TEST(SettingsJson, RefusesUnknownKeysWrongTypesAndLongArrays) {
  // Near misses for each type: 4294967296 is one past the 32-bit range, 256 is one past a byte,
  // and 1.0 is refused because it is written as a floating-point number although its value is
  // whole. The long array holds thirteen entries, one more than there are fields, and its first
  // twelve are well formed.
  const std::string_view cases[] = {
      R"({"wrapp":true})",
      R"({"wrap":null})",
      R"({"wrap":1})",
      R"({"wrap":"true"})",
      R"({"between_presets_ms":-1})",
      R"({"between_presets_ms":4294967296})",
      R"({"between_presets_ms":1.0})",
      R"({"after_component_ms":"5"})",
      R"({"component_order":[1,4,6,2,3,256]})",
      R"({"component_order":[1.0,4,6,2,3,5]})",
      R"({"component_order":null})",
      R"({"accompany_devices":[1]})",
      R"({"accompany_devices":null})",
      R"({"accompany_devices":"x"})",
      "[false,true,false,[],false,0,[1,4,6,2,3,5],0,false,false,false,false,false]",
      "[null]",
      "null",
      "true",
  };
  for (const std::string_view json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Settings::from_json(parsed(json)).has_value());
  }
}

TEST(SettingsValidate, AcceptsEachLimit) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one edits a
    // fresh default, so a case tests only its own change.
    void (*change)(Settings&);
  };
  const Case cases[] = {
      {"waits at 10000",
       [](Settings& s) {
         s.between_presets_ms = 10'000;
         s.after_component_ms = 10'000;
       }},
      {"order 1..6", [](Settings& s) { s.component_order = {1, 2, 3, 4, 5, 6}; }},
      {"devices only", [](Settings& s) { s.devices_only = true; }},
      {"all presets", [](Settings& s) { s.all_presets = true; }},
      {"128 extra devices", [](Settings& s) { s.accompany_devices = uuids(128); }},
      {"one UUID in two letter cases",
       [](Settings& s) {
         // Accepted although both texts name the same UUID, while the exact repeat in the next
         // test is refused: duplicates are found by comparing text, so letter case matters.
         s.accompany_devices = {std::string(kId), "67E55044-10B1-426F-9247-BB680E5FE0C8"};
       }},
      {"braced extra device",
       [](Settings& s) { s.accompany_devices = {"{" + std::string(kId) + "}"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    c.change(settings);
    EXPECT_EQ(error_of(settings.validate()), "");
  }
}

TEST(SettingsValidate, RefusesEachBrokenRule) {
  struct Case {
    std::string_view name;
    void (*change)(Settings&);
  };
  // Both flags are fine alone, as the accepted cases show, but not together. The order must hold
  // each of 1 to 6 exactly once: {1,1,2,3,4,5} has the right length and range but repeats, while
  // {0,1,2,3,4,5} and {7,1,2,3,4,5} have no repeat but leave the range.
  const Case cases[] = {
      {"devices only with all presets",
       [](Settings& s) {
         s.devices_only = true;
         s.all_presets = true;
       }},
      {"129 extra devices", [](Settings& s) { s.accompany_devices = uuids(129); }},
      {"extra device abc", [](Settings& s) { s.accompany_devices = {"abc"}; }},
      {"same extra device twice",
       [](Settings& s) {
         s.accompany_devices = {std::string(kId), std::string(kId)};
       }},
      {"between presets 10001", [](Settings& s) { s.between_presets_ms = 10'001; }},
      {"after component 10001", [](Settings& s) { s.after_component_ms = 10'001; }},
      {"order with a repeat", [](Settings& s) { s.component_order = {1, 1, 2, 3, 4, 5}; }},
      {"order of 5",
       [](Settings& s) {
         s.component_order = {1, 2, 3, 4, 5};
       }},
      {"order of 7", [](Settings& s) { s.component_order = {1, 2, 3, 4, 5, 6, 1}; }},
      {"order with 0", [](Settings& s) { s.component_order = {0, 1, 2, 3, 4, 5}; }},
      {"order with 7", [](Settings& s) { s.component_order = {7, 1, 2, 3, 4, 5}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    c.change(settings);
    // Every broken rule gives the same sentence, so the message does not tell which rule failed.
    EXPECT_EQ(error_of(settings.validate()), kInvalidSettings);
  }
}

// Preset options --------------------------------------------------------------------------

Osc valid_osc() { return Osc{"mixer", "/scene/recall", OscValue{7}, {}}; }

TEST(PresetOptionsJson, ReadsDefaultsForMissingEntriesAndWritesAllSix) {
  const morvel_base::Result<PresetOptions> empty = PresetOptions::from_json(parsed("{}"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, PresetOptions{});
  // The comparison above sets two default objects side by side and would still pass if the default
  // changed; this line fixes the value itself.
  EXPECT_TRUE(empty->active);
  // Unlike the optional keys of Settings, the empty lists are written too.
  EXPECT_EQ(text_of(empty->to_json()),
            R"({"active":true,"pinned":false,"pinned_breaks":false,"pinned_pauses":false,)"
            R"("attached":[],"osc":[]})");

  PresetOptions inactive;
  inactive.active = false;
  PresetOptions full;
  full.active = false;
  full.pinned = true;
  full.pinned_breaks = true;
  full.pinned_pauses = true;
  full.attached = {std::string(kId)};
  full.osc = {valid_osc()};
  struct Case {
    std::string json;
    PresetOptions options;
  };
  // The third case reads back what to_json wrote. The last mixes forms: the options and the
  // message are arrays, while the value inside the message is an object.
  const Case cases[] = {
      {"[false]", inactive},
      {R"({"active":false})", inactive},
      {text_of(full.to_json()), full},
      {R"([false,true,true,true,[")" + std::string(kId) +
           R"("],[["mixer","/scene/recall",{"type":"integer","value":7}]]])",
       full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const morvel_base::Result<PresetOptions> read = PresetOptions::from_json(parsed(c.json));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.options);
  }
}

TEST(PresetOptionsJson, RefusesUnknownKeysAndWrongTypes) {
  // A fault in a nested message fails the whole read: {"device":"m"} has no address. The array has
  // seven entries where six are allowed.
  const std::string_view cases[] = {
      R"({"enabled":true})",  R"({"active":null})",
      R"({"pinned":0})",      R"({"attached":[1]})",
      R"({"attached":null})", R"({"osc":[{"device":"m"}]})",
      R"({"osc":{}})",        "[true,false,false,false,[],[],true]",
      R"("active")",
  };
  for (const std::string_view json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(PresetOptions::from_json(parsed(json)).has_value());
  }
}

TEST(PresetOptionsValidate, ChecksLinksThenMessages) {
  struct Case {
    std::string_view name;
    void (*change)(PresetOptions&);
    std::string_view sentence;
  };
  // The expected sentence shows which check stopped first. A list of 129 good messages breaks a
  // count limit and so reports the links sentence, not the OSC one.
  const Case cases[] = {
      {"128 attached", [](PresetOptions& o) { o.attached = uuids(128); }, ""},
      {"duplicate attached",
       [](PresetOptions& o) {
         // Repeats are allowed here, in contrast to the extra devices of Settings.
         o.attached = {std::string(kId), std::string(kId)};
       },
       ""},
      {"128 OSC messages", [](PresetOptions& o) { o.osc.assign(128, valid_osc()); }, ""},
      {"129 attached", [](PresetOptions& o) { o.attached = uuids(129); }, kInvalidPresetLinks},
      {"attached abc", [](PresetOptions& o) { o.attached = {"abc"}; }, kInvalidPresetLinks},
      {"129 OSC messages", [](PresetOptions& o) { o.osc.assign(129, valid_osc()); },
       kInvalidPresetLinks},
      {"bad OSC message",
       [](PresetOptions& o) {
         // The good message comes first, so the case passes only if validation goes on to the
         // second, whose address lacks the leading slash.
         o.osc = {valid_osc(), Osc{"mixer", "scene", std::nullopt, {}}};
       },
       kInvalidOsc},
      {"bad link before bad message",
       [](PresetOptions& o) {
         // Both parts are bad, and the links sentence must win because links are checked before
         // messages.
         o.attached = {"abc"};
         o.osc = {Osc{"", "", std::nullopt, {}}};
       },
       kInvalidPresetLinks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PresetOptions options;
    c.change(options);
    EXPECT_EQ(error_of(options.validate()), c.sentence);
  }
}

// OSC messages ----------------------------------------------------------------------------

TEST(OscValidate, AcceptsAndRefusesAtEachLimit) {
  // The lambdas in the table spell out the infinity again: using this local would need a capture,
  // and a capturing lambda does not convert to the function pointer below.
  const float kInfinity = std::numeric_limits<float>::infinity();
  struct Case {
    std::string_view name;
    void (*change)(Osc&);
    bool valid;
  };
  // Lengths count characters, not bytes. The slash plus 255 "ä" is 256 characters but 511 bytes in
  // UTF-8, and 1024 emoji take 4096 bytes, yet both pass. A message carries at most 15 arguments:
  // the value and 14 extra pass, the value and 15 extra do not. Spaces are refused in an address
  // in their Unicode forms as well.
  const Case cases[] = {
      {"plain", [](Osc&) {}, true},
      {"no arguments", [](Osc& o) { o.value.reset(); }, true},
      {"address /", [](Osc& o) { o.address = "/"; }, true},
      {"256-character address", [](Osc& o) { o.address = "/" + repeated("ä", 255); }, true},
      {"160-character device", [](Osc& o) { o.device = repeated("€", 160); }, true},
      {"value and 14 extra", [](Osc& o) { o.extra.assign(14, OscValue{1}); }, true},
      {"1024-character string", [](Osc& o) { o.value = OscValue{repeated("😀", 1024)}; }, true},
      {"empty string", [](Osc& o) { o.value = OscValue{std::string()}; }, true},
      {"finite float", [](Osc& o) { o.value = OscValue{-1.5F}; }, true},
      {"address with space", [](Osc& o) { o.address = "/scene recall"; }, false},
      {"address with no-break space", [](Osc& o) { o.address = "/scene\u00A0recall"; }, false},
      {"address with ideographic space", [](Osc& o) { o.address = "/a\u3000"; }, false},
      {"address a", [](Osc& o) { o.address = "a"; }, false},
      {"empty address", [](Osc& o) { o.address = ""; }, false},
      {"257-character address", [](Osc& o) { o.address = "/" + repeated("a", 256); }, false},
      {"address with DEL", [](Osc& o) { o.address = "/a\x7F"; }, false},
      {"empty device", [](Osc& o) { o.device = ""; }, false},
      {"161-character device", [](Osc& o) { o.device = repeated("d", 161); }, false},
      {"device with line feed", [](Osc& o) { o.device = "mix\ner"; }, false},
      {"value and 15 extra", [](Osc& o) { o.extra.assign(15, OscValue{1}); }, false},
      {"extra without value",
       [](Osc& o) {
         // Extra arguments follow the first value, so they are refused when that value is missing,
         // even if they are good themselves.
         o.value.reset();
         o.extra = {OscValue{1}};
       },
       false},
      {"infinite value", [](Osc& o) { o.value = OscValue{std::numeric_limits<float>::infinity()}; },
       false},
      {"NaN extra", [](Osc& o) { o.extra = {OscValue{std::nanf("")}}; }, false},
      {"1025-character string", [](Osc& o) { o.value = OscValue{repeated("s", 1025)}; }, false},
      {"string with line feed", [](Osc& o) { o.extra = {OscValue{std::string("a\nb")}}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Osc osc = valid_osc();
    c.change(osc);
    EXPECT_EQ(error_of(osc.validate()), c.valid ? "" : kInvalidOsc);
  }
  // Called on the value directly, outside a message, and it reports the same sentence. It also
  // covers the negative sign, which the table leaves out.
  EXPECT_EQ(error_of(OscValue{-kInfinity}.validate()), kInvalidOsc);
}

TEST(OscJson, ReadsBothFormsAndWritesExtraOnlyWhenNotEmpty) {
  const Osc bare{"mixer", "/go", std::nullopt, {}};
  const Osc two{"mixer", "/go", OscValue{1}, {OscValue{std::string("x")}}};
  struct Case {
    std::string_view json;
    Osc osc;
  };
  // In the object form a missing value and a null value both read as no argument, and an empty
  // extra list equals a missing one. The array form may leave out extra, but its third entry must
  // be there even when null.
  const Case cases[] = {
      {R"({"device":"mixer","address":"/go"})", bare},
      {R"({"address":"/go","device":"mixer","value":null,"extra":[]})", bare},
      {R"(["mixer","/go",null])", bare},
      {R"(["mixer","/go",{"type":"integer","value":1},[{"type":"string","value":"x"}]])", two},
      {R"({"device":"mixer","address":"/go","value":["integer",1],"extra":[["string","x"]]})", two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const morvel_base::Result<Osc> read = Osc::from_json(parsed(c.json));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.osc);
  }
  // A missing value is still written as null, whereas an empty extra list is left out.
  EXPECT_EQ(text_of(bare.to_json()), R"({"device":"mixer","address":"/go","value":null})");
  EXPECT_EQ(text_of(two.to_json()),
            R"({"device":"mixer","address":"/go","value":{"type":"integer","value":1},)"
            R"("extra":[{"type":"string","value":"x"}]})");
}

TEST(OscJson, RefusesMalformedMessages) {
  // Null stands for "none" only as the value; as the extra list, or inside it, null is refused. A
  // bare 7 is refused because a value must carry its type. The arrays have two and five entries,
  // just outside the allowed three to four.
  const std::string_view cases[] = {
      R"({"device":"mixer"})",
      R"({"address":"/go"})",
      R"({"device":"mixer","address":"/go","port":1})",
      R"({"device":"mixer","address":"/go","extra":null})",
      R"({"device":"mixer","address":"/go","extra":[null]})",
      R"({"device":5,"address":"/go"})",
      R"({"device":"mixer","address":"/go","value":7})",
      R"(["mixer","/go"])",
      R"(["mixer","/go",null,[],1])",
      "null",
  };
  for (const std::string_view json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Osc::from_json(parsed(json)).has_value());
  }
}

TEST(OscValueJson, ReadsEachTypeInEitherOrder) {
  const float kInfinity = std::numeric_limits<float>::infinity();
  struct Case {
    std::string_view json;
    OscValue value;
  };
  // With "value" ahead of "type", the number can be interpreted only once the type is known, so
  // both orders must give the same result. A float too large for 32 bits, such as 1e39, reads as
  // infinity instead of failing; validate is what refuses it. The lowest integer is spelled
  // -2147483647 - 1 because the literal 2147483648 does not fit a 32-bit int.
  const Case cases[] = {
      {R"({"type":"integer","value":2147483647})", OscValue{2147483647}},
      {R"({"value":-2147483648,"type":"integer"})", OscValue{-2147483647 - 1}},
      {R"({"value":1.5,"type":"float"})", OscValue{1.5F}},
      {R"({"type":"float","value":3})", OscValue{3.0F}},
      {R"({"type":"float","value":0.1})", OscValue{0.1F}},
      {R"({"type":"float","value":1e39})", OscValue{kInfinity}},
      {R"({"type":"float","value":-1e39})", OscValue{-kInfinity}},
      {R"({"type":"float","value":3.4028235e38})", OscValue{std::numeric_limits<float>::max()}},
      {R"({"value":"x","type":"string"})", OscValue{std::string("x")}},
      {R"(["string",""])", OscValue{std::string()}},
      {R"(["integer",-1])", OscValue{-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const morvel_base::Result<OscValue> read = OscValue::from_json(parsed(c.json));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.value);
  }
}

TEST(OscValueJson, RefusesWrongTypesAndKeys) {
  // The integers lie one step outside the 32-bit signed range, and 1e2 is refused although it
  // equals 100, because the exponent makes it a floating-point number. Type names are
  // case-sensitive. A float with a null value is refused, so an infinite float, which is written
  // as null, cannot be read back.
  const std::string_view cases[] = {
      R"({"type":"integer","value":2147483648})",
      R"({"type":"integer","value":-2147483649})",
      R"({"type":"integer","value":3.5})",
      R"({"type":"integer","value":1e2})",
      R"({"type":"integer","value":"5"})",
      R"({"type":"string","value":5})",
      R"({"type":"float","value":"1.5"})",
      R"({"type":"float","value":null})",
      R"({"type":"integer"})",
      R"({"value":1})",
      R"({"type":"Integer","value":1})",
      R"({"type":"double","value":1})",
      R"({"type":1,"value":1})",
      R"({"type":"integer","value":1,"unit":"dB"})",
      R"(["integer"])",
      R"(["integer",1,2])",
      "7",
  };
  for (const std::string_view json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(OscValue::from_json(parsed(json)).has_value());
  }
}

TEST(OscValueJson, WritesFloatsByTheirShortestDigits) {
  struct Case {
    OscValue value;
    std::string_view text;
  };
  // The digits are the fewest that identify the 32-bit float: widened to double, 0.1F would print
  // as 0.10000000149011612. Whole floats keep ".0" so they still look like floats. The text also
  // shows the sign of -0.0, which a comparison of numbers would miss because -0.0 equals 0.0.
  const Case cases[] = {
      {OscValue{0.1F}, R"({"type":"float","value":0.1})"},
      {OscValue{1.5F}, R"({"type":"float","value":1.5})"},
      {OscValue{3.0F}, R"({"type":"float","value":3.0})"},
      {OscValue{-0.0F}, R"({"type":"float","value":-0.0})"},
      {OscValue{3.4028235e38F}, R"({"type":"float","value":3.4028235e+38})"},
      {OscValue{1e-45F}, R"({"type":"float","value":1e-45})"},
      {OscValue{std::numeric_limits<float>::infinity()}, R"({"type":"float","value":null})"},
      {OscValue{-5}, R"({"type":"integer","value":-5})"},
      {OscValue{std::string("a\"b")}, R"({"type":"string","value":"a\"b"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(c.value.to_json()), c.text);
  }
  // Every finite float comes back from its written form unchanged.
  for (const float number : {0.1F, 1.0F / 3.0F, 16777217.0F, 1e-45F, -2.5e30F}) {
    // The trip goes from float to text, to the parser's number, and back to float. 16777217 has no
    // exact float, so that literal is already 16777216 before it is written; the test compares
    // with the rounded float, not with the digits in the source.
    const morvel_base::Result<OscValue> back =
        OscValue::from_json(parsed(text_of(OscValue{number}.to_json())));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, OscValue{number});
  }
}

}  // namespace
}  // namespace morvel_show_core::trigger
