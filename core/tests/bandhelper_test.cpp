#include "core/src/bandhelper.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "core/src/agenda.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::bandhelper {
namespace {

namespace bj = boost::json;
using testing_support::parsed;

constexpr std::string_view kTooLarge = "Getal te groot";
constexpr std::string_view kByteRange = "De MIDI-bronwaarde moet tussen 0 en 127 liggen.";
constexpr std::string_view kBadDuration = "Ongeldige duur in bron";

Context context(std::string project, std::string user) {
  Context result;
  result.project = std::move(project);
  result.user = std::move(user);
  return result;
}

// ---------------------------------------------------------------------------------------------
// table

TEST(BandhelperTable, AbsentNullOrNoObjectExportGivesAnEmptyTable) {
  struct Case {
    std::string_view name, export_;
  };
  const Case cases[] = {
      {"member missing", R"({"midi_device":{}})"},
      {"member null", R"({"osc_device":null})"},
      {"export is an array", R"([{"osc_device":[]}])"},
      {"export is a text", R"("osc_device")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Table> read = table(parsed(c.export_), "osc_device");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->empty());
  }
}

TEST(BandhelperTable, RefusesAnythingButObjectsOfStringsNamingTheTable) {
  struct Case {
    std::string_view name, export_;
  };
  const Case cases[] = {
      {"empty array", R"({"osc_device":[]})"},
      {"text", R"({"osc_device":"x"})"},
      {"number", R"({"osc_device":5})"},
      {"row is a text", R"({"osc_device":{"1":"x"}})"},
      {"row is null", R"({"osc_device":{"1":null}})"},
      {"number cell", R"({"osc_device":{"1":{"name":"A","port":5}}})"},
      {"null cell", R"({"osc_device":{"1":{"name":null}}})"},
      {"bool cell", R"({"osc_device":{"1":{"active":true}}})"},
      {"object cell", R"({"osc_device":{"1":{"name":{}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Table> read = table(parsed(c.export_), "osc_device");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Ongeldige exporttabel osc_device: stringvelden verwacht");
  }
}

TEST(BandhelperTable, RowsComeInByteOrderOfTheirIdsWithCellsUnchanged) {
  const Result<Table> read = table(
      parsed(R"({"set_list":{"9":{"name":" Nine "},"b":{},"10":{"name":"Ten","x":""},"A":{}}})"),
      "set_list");
  ASSERT_TRUE(read.has_value()) << read.error();
  std::vector<std::string> ids;
  for (const auto& [id, row] : *read) {
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "9", "A", "b"}));
  EXPECT_EQ(read->at("9"), (Row{{"name", " Nine "}}));
  EXPECT_EQ(read->at("10"), (Row{{"name", "Ten"}, {"x", ""}}));
  EXPECT_TRUE(read->at("b").empty());
}

// ---------------------------------------------------------------------------------------------
// get, scoped, visible

TEST(BandhelperGet, SnakeCaseCellWinsThenTheKeyAsWritten) {
  struct Case {
    std::string_view name;
    Row row;
    std::string_view key, expected;
  };
  const Case cases[] = {
      {"both forms",
       {{"midiPrograms", "camel"}, {"midi_programs", "snake"}},
       "midiPrograms",
       "snake"},
      {"only camel", {{"midiPrograms", "camel"}}, "midiPrograms", "camel"},
      {"only snake", {{"midi_programs", "snake"}}, "midiPrograms", "snake"},
      {"missing", {{"midi_presets", "x"}}, "midiPrograms", ""},
      {"lower-case key", {{"port", "Keys"}}, "port", "Keys"},
      {"digits stay", {{"midi2_out", "d"}}, "midi2Out", "d"},
      {"non-ASCII capital stays", {{"\xC3\x84rea_x", "u"}}, "\xC3\x84reaX", "u"},
      {"leading capital", {{"_name", "lead"}}, "Name", "lead"},
      {"nothing trimmed", {{"name", "  A  "}}, "name", "  A  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(c.row, c.key), c.expected);
  }
}

TEST(BandhelperScope, ProjectsAndUsersArePiecesComparedExactly) {
  struct Case {
    std::string_view name;
    Row row;
    std::string project, user;
    bool expected;
  };
  const Case cases[] = {
      {"project listed", {{"projects", "Tour,Studio"}}, "Tour", "u", true},
      {"second project", {{"projects", "Tour,Studio"}}, "Studio", "u", true},
      {"other case", {{"projects", "Tour,Studio"}}, "tour", "u", false},
      {"leading space in context", {{"projects", "Tour,Studio"}}, " Tour", "u", false},
      {"space in cell", {{"projects", "Tour, Studio"}}, "Studio", "u", false},
      {"empty cell passes all", {{"projects", ""}}, "Tour", "u", true},
      {"no cells pass all", {}, "Tour", "u", true},
      {"empty piece names the empty project", {{"projects", "a,,b"}}, "", "u", true},
      {"user listed", {{"users", "ann,bob"}}, "P", "bob", true},
      {"user missing", {{"users", "ann,bob"}}, "P", "Bob", false},
      {"snake and camel are one column", {{"users", "ann"}}, "P", "ann", true},
      {"project fails first", {{"projects", "X"}, {"users", "ann"}}, "P", "ann", false},
      {"both pass", {{"projects", "P"}, {"users", "ann"}}, "P", "ann", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scoped(c.row, context(c.project, c.user)), c.expected);
  }
}

TEST(BandhelperScope, OnlyTheExactTextZeroSwitchesARowOff) {
  struct Case {
    std::string_view active;
    bool expected;
  };
  const Case cases[] = {{"0", false}, {"00", true}, {"0 ", true},   {" 0", true},
                        {"", true},   {"1", true},  {"false", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    EXPECT_EQ(visible(Row{{"active", std::string(c.active)}}, context("P", "u")), c.expected);
  }
  EXPECT_FALSE(visible(Row{{"active", "1"}, {"projects", "Other"}}, context("P", "u")));
  Context inactive_too = context("P", "u");
  inactive_too.include_inactive = true;  // Not visible()'s business.
  EXPECT_FALSE(visible(Row{{"active", "0"}}, inactive_too));
}

// ---------------------------------------------------------------------------------------------
// Numbers and durations

TEST(BandhelperNumbers, FirstIntegerReadsTheFirstDigitRun) {
  struct Case {
    std::string_view text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"12", 12},
      {"v-3", -3},
      {"3.75", 3},
      {"BPM 120 (live)", 120},
      {"", 0},
      {"abc", 0},
      {"1-2", 1},
      {"a-7b", -7},
      {"- 5", 5},
      {"+5", 5},
      {"-+5", 5},
      {"--5", -5},
      {"007", 7},
      {"\xD9\xA3", 0},  // ARABIC-INDIC DIGIT THREE is no ASCII digit.
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775807", -9223372036854775807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::int64_t> read = first_integer(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  for (const std::string_view text : {"9223372036854775808", "-9223372036854775808",
                                      "99999999999999999999", "abc 12345678901234567890"}) {
    SCOPED_TRACE(text);
    const Result<std::int64_t> read = first_integer(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kTooLarge);
  }
}

TEST(BandhelperNumbers, OptionalByteIsNoneOnlyForBlankText) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"", std::nullopt}, {"  ", std::nullopt}, {"\xC2\xA0\t", std::nullopt},  // NBSP, tab.
      {"x", 0},           {"ch 5", 5},          {"0", 0},
      {" 127 ", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::optional<std::uint8_t>> read = optional_byte(c.text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  struct Refusal {
    std::string_view text, sentence;
  };
  const Refusal refusals[] = {
      {"128", kByteRange},
      {"-1", kByteRange},
      {"ch-5", kByteRange},
      {"99999999999999999999", kTooLarge},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    const Result<std::optional<std::uint8_t>> read = optional_byte(r.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), r.sentence);
  }
}

TEST(BandhelperNumbers, SecondsTakeTheDefaultOnlyForEmptyText) {
  struct Case {
    std::string_view text;
    std::uint16_t fallback, expected;
  };
  const Case cases[] = {
      {"", 240, 240},   {"10800", 240, 10800},
      {"0", 240, 0},    {"  ", 240, 0},  // Not empty, so it is read, and has no digits.
      {"3:30", 240, 3}, {" 45 s", 240, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::uint16_t> read = seconds(c.text, c.fallback);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  struct Refusal {
    std::string_view text, sentence;
  };
  const Refusal refusals[] = {
      {"10801", kBadDuration},
      {"-1", kBadDuration},
      {"70000", kBadDuration},
      {"99999999999999999999", kTooLarge},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    const Result<std::uint16_t> read = seconds(r.text, 240);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), r.sentence);
    const Result<std::uint16_t> positive = positive_seconds(r.text, 240);
    ASSERT_FALSE(positive.has_value());
    EXPECT_EQ(positive.error(), r.sentence);
  }
}

TEST(BandhelperNumbers, PositiveSecondsTrimAndReplaceZeroByTheDefault) {
  struct Case {
    std::string_view text;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {" 0 ", 300},
      {"", 300},
      {"   ", 300},
      {"0:30", 300},
      {" 45 ", 45},
      {"\xE3\x80\x80"
       "600",
       600},  // After an IDEOGRAPHIC SPACE.
      {"10800", 10800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::uint16_t> read = positive_seconds(c.text, 300);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Stable ids

TEST(BandhelperStableId, IsTheVersionFiveFormOfTheHashedKindAndId) {
  EXPECT_EQ(stable_id("layout", "abc"), "8cdac924-5d95-5a8b-aba7-38b84f93b672");
  EXPECT_EQ(stable_id("layout", "abc"), stable_id("layout", "abc"));
  EXPECT_NE(stable_id("preset", "abc"), stable_id("layout", "abc"));
  EXPECT_NE(stable_id("layout", " abc"), stable_id("layout", "abc"));  // Used as it comes.
  for (const std::string_view id : {"", "1", "row with spaces", "\xC3\xA9"}) {
    SCOPED_TRACE(id);
    const std::string uuid = stable_id("set", id);
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '5');
    EXPECT_NE(std::string_view("89ab").find(uuid[19]), std::string_view::npos);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

TEST(BandhelperStableId, AgendaEventsUseTheirOwnKind) {
  EXPECT_EQ(agenda::event_id("gig-42@example"), stable_id("morvel_agenda", "gig-42@example"));
  EXPECT_NE(agenda::event_id("42"), stable_id("set", "42"));
}

// ---------------------------------------------------------------------------------------------
// Source layouts

TEST(BandhelperLayouts, EveryRowInRowIdOrderUnfiltered) {
  const Table rows = {
      {"9", {{"name", "Klein"}, {"active", "0"}}},
      {"10", {{"name", "Groot"}, {"projects", "Elders"}, {"users", "niemand"}}},
  };
  const std::vector<SourceLayout> made = layouts(rows);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0],
            (SourceLayout{stable_id("layout", "10"),
                          "10",
                          {{"name", "Groot"}, {"projects", "Elders"}, {"users", "niemand"}}}));
  EXPECT_EQ(made[1],
            (SourceLayout{stable_id("layout", "9"), "9", {{"active", "0"}, {"name", "Klein"}}}));
  for (const SourceLayout& layout : made) {
    EXPECT_TRUE(layout.validate().has_value());
  }
  EXPECT_TRUE(layouts({}).empty());
}

TEST(SourceLayoutRecord, ValidateRefusesBadIdsAndOrigins) {
  const SourceLayout good{stable_id("layout", "1"), "1", {{"name", "A"}}};
  EXPECT_TRUE(good.validate().has_value());
  SourceLayout braced = good;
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
  for (int i = 0; i < 161; ++i) {
    too_many.source_fields["f" + std::to_string(i)] = "v";
  }
  for (const SourceLayout* bad : {&not_uuid, &spaced, &empty_key, &too_many}) {
    const Result<void> checked = bad->validate();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), "Bronlayout ongeldig");
  }
}

TEST(SourceLayoutRecord, JsonFormsRoundTrip) {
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

// ---------------------------------------------------------------------------------------------
// The conversion result

TEST(BandhelperConverted, WritesItsFiveMembersInOrder) {
  Converted converted;
  converted.bundle = parsed(R"({"songs":[],"sets":[]})");
  converted.warnings = {"Eerste", "Tweede"};
  converted.layouts = parsed(R"({"1":{"name":"L"}})");
  converted.trigger_defaults = trigger::Settings::default_();
  converted.settings_provenance = "static_defaults_device_unverified";
  const std::string expected =
      R"({"bundle":{"songs":[],"sets":[]},"warnings":["Eerste","Tweede"],"layouts":{"1":{"name":"L"}},"trigger_defaults":)" +
      morvel_base::json::record_text(trigger::Settings::default_().to_json()) +
      R"(,"settings_provenance":"static_defaults_device_unverified"})";
  EXPECT_EQ(morvel_base::json::record_text(converted.to_json()), expected);

  converted.layouts = nullptr;
  converted.warnings.clear();
  const bj::value written = converted.to_json();
  EXPECT_TRUE(written.at("layouts").is_null());
  EXPECT_TRUE(written.at("warnings").as_array().empty());
}

}  // namespace
}  // namespace morvel_show_core::bandhelper
