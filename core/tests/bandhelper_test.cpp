/*
 * Checks how an exported JSON document becomes rows of text cells and how those rows are then
 * looked up, filtered and turned into layouts. The rows that table() reads from one named member
 * are the shape that get(), scoped(), visible() and layouts() work on, so each of these is tested
 * with hand-built rows and no export. A Context supplies the project and user that a row is
 * matched against. The last test fixes the JSON text of the finished conversion, where member
 * order counts.
 */
#include "core/src/bandhelper.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/tests/records_fixture.h"

namespace morvel_show_core::bandhelper {
namespace {

namespace bj = boost::json;
using testing_support::parsed;

using morvel_base::uuid::stable_id;

// Leaves include_inactive at its default; a test that needs the flag sets it on the returned
// value.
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
  // The table name is looked for as a member of a top-level object. An array holding such an
  // object, or a text equal to the name, therefore counts as having no such table, which is not an
  // error.
  const Case cases[] = {
      {"member missing", R"({"midi_device":{}})"},
      {"member null", R"({"osc_device":null})"},
      {"export is an array", R"([{"osc_device":[]}])"},
      {"export is a text", R"("osc_device")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Table> read = table(parsed(c.export_), "osc_device");
    // ASSERT ends the whole test on failure, which keeps the dereference below from touching a
    // result without a value.
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->empty());
  }
}

TEST(BandhelperTable, RefusesAnythingButObjectsOfStringsNamingTheTable) {
  struct Case {
    std::string_view name, export_;
  };
  // Null means "no table" just at the level of the table itself; a null row or a null cell is
  // refused. One bad cell is enough to lose the table: row 1 has a valid name "A", yet port 5
  // turns the whole read into an error. An empty array is refused too, although it holds no rows.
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
    // Every shape of bad input gives this same sentence, which names the table but not the row or
    // cell at fault.
    EXPECT_EQ(read.error(), "Ongeldige exporttabel osc_device: stringvelden verwacht");
  }
}

TEST(BandhelperTable, RowsComeInByteOrderOfTheirIdsWithCellsUnchanged) {
  // The ids are compared as text, not as numbers: "10" precedes "9" because '1' is a lower byte
  // than '9', and capitals precede small letters. The input lists "9" first, so the expected order
  // cannot come from the document.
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
  // An empty cell stays in the row as a cell of its own, and a row without cells, such as "b",
  // still counts as a row.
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
  // An ASCII capital in the key becomes an underscore and its small letter: midiPrograms is first
  // sought as midi_programs, and as midiPrograms if that cell is absent. The rule also holds for
  // the first letter, so Name finds _name. The two bytes of a non-ASCII capital pass through
  // unchanged while the X after them is still converted. A missing cell reads as empty text, so
  // the result does not tell it apart from a cell that is empty.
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
  // A cell is cut at its commas and the pieces are not trimmed: "Tour, Studio" yields "Tour" and "
  // Studio", and the latter does not match "Studio". A wholly empty cell means no restriction,
  // whereas the empty piece inside "a,,b" is a real entry that matches an empty project. Project
  // and user must both pass.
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
  // The cell is compared as text and not read as a number, so "00" and " 0" leave the row on, as
  // do "false" and an empty cell.
  const Case cases[] = {{"0", false}, {"00", true}, {"0 ", true},   {" 0", true},
                        {"", true},   {"1", true},  {"false", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    EXPECT_EQ(visible(Row{{"active", std::string(c.active)}}, context("P", "u")), c.expected);
  }
  // Being active is not enough: the project list is checked as well, and "P" is not in it.
  EXPECT_FALSE(visible(Row{{"active", "1"}, {"projects", "Other"}}, context("P", "u")));
  Context inactive_too = context("P", "u");
  inactive_too.include_inactive = true;  // Not visible()'s business.
  EXPECT_FALSE(visible(Row{{"active", "0"}}, inactive_too));
}

// ---------------------------------------------------------------------------------------------
// Source layouts

TEST(BandhelperLayouts, EveryRowInRowIdOrderUnfiltered) {
  // layouts() gets no Context, so it has nothing to filter by: the inactive row and the row
  // limited to another project and user must both come out. The row ids sort as text, which puts
  // "10" ahead of "9".
  const Table rows = {
      {"9", {{"name", "Klein"}, {"active", "0"}}},
      {"10", {{"name", "Groot"}, {"projects", "Elders"}, {"users", "niemand"}}},
  };
  const std::vector<SourceLayout> made = layouts(rows);
  ASSERT_EQ(made.size(), 2u);
  // The layout's id is derived from the word "layout" and the row id alone, so changing a row's
  // cells leaves its id as it was. The row id and the cells are carried along unchanged.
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

// ---------------------------------------------------------------------------------------------
// The conversion result

TEST(BandhelperConverted, WritesItsFiveMembersInOrder) {
  Converted converted;
  converted.bundle = parsed(R"({"songs":[],"sets":[]})");
  converted.warnings = {"Eerste", "Tweede"};
  converted.layouts = parsed(R"({"1":{"name":"L"}})");
  converted.trigger_defaults = trigger::Settings::default_();
  converted.settings_provenance = "static_defaults_device_unverified";
  // The comparison is made on text because equality of Boost.JSON objects ignores member order,
  // and the order of the five members is what is being tested. The trigger defaults are rendered
  // by their own to_json(), so a changed default does not break this test.
  const std::string expected =
      R"({"bundle":{"songs":[],"sets":[]},"warnings":["Eerste","Tweede"],"layouts":{"1":{"name":"L"}},"trigger_defaults":)" +
      morvel_base::json::record_text(trigger::Settings::default_().to_json()) +
      R"(,"settings_provenance":"static_defaults_device_unverified"})";
  EXPECT_EQ(morvel_base::json::record_text(converted.to_json()), expected);

  // Without layouts the member is written as null and not left out, and without warnings an empty
  // array remains. A reader can thus rely on both members being there.
  converted.layouts = nullptr;
  converted.warnings.clear();
  const bj::value written = converted.to_json();
  EXPECT_TRUE(written.at("layouts").is_null());
  EXPECT_TRUE(written.at("warnings").as_array().empty());
}

}  // namespace
}  // namespace morvel_show_core::bandhelper
