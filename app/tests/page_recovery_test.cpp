/*
 * Checks the handling of a page that keeps crashing: counting ends that lie close together,
 * carrying the count in the reload address, and building the page shown after giving up. The times
 * are computed from a fixed start, so no test waits.
 */
#include "app/src/page_recovery.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvel_setlist_app_lib::page_recovery {
namespace {

using std::chrono::seconds;

TEST(PageCrashCount, CountsEndsInARowAndGivesUpAtTheThirdWithinAMinute) {
  struct Case {
    const char* name;
    std::vector<int> at;  // Seconds after the start of each end.
    std::vector<int> in_row;
  };
  // An end counts while it is at most 60 seconds old. For 0, 30, 70, 80: at 70 the first is 70
  // seconds old and drops out, leaving two; at 80 the one at 30 is 50 seconds old and still
  // counts, making three.
  const std::vector<Case> cases = {
      {"one end", {0}, {1}},
      {"three close together", {0, 5, 10}, {1, 2, 3}},
      {"exactly a minute apart still counts", {0, 60}, {1, 2}},
      {"more than a minute apart starts again", {0, 61}, {1, 1}},
      {"the oldest drops out of the row", {0, 30, 70, 80}, {1, 2, 2, 3}},
      {"a quiet hour, then two", {0, 3600, 3601}, {1, 1, 2}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    CrashCount count;
    const auto start = CrashCount::Clock::time_point() + std::chrono::hours(1);
    std::vector<int> got;
    for (const int at : each.at) {
      got.push_back(count.record(start + seconds(at)));
    }
    EXPECT_EQ(got, each.in_row);
  }
  EXPECT_FALSE(CrashCount::gives_up(1));
  EXPECT_FALSE(CrashCount::gives_up(2));
  EXPECT_TRUE(CrashCount::gives_up(3));
  // Giving up holds from three upwards, not just at three.
  EXPECT_TRUE(CrashCount::gives_up(7));
}

TEST(PageCrashCount, ReloadAddressCarriesTheCount) {
  EXPECT_EQ(reload_uri("morvel://app/index.html", 1), "morvel://app/index.html?recovered=1");
  EXPECT_EQ(reload_uri("morvel://app/index.html", 2), "morvel://app/index.html?recovered=2");
}

TEST(PageCrashCount, GaveUpPageSaysHowOftenOffersStopAndKeepsTheAddressInert) {
  const std::string html = gave_up_page(3, "morvel://app/index.html?recovered=3&x=\"<b>'");
  EXPECT_NE(html.find("3 keer kort na elkaar vastgelopen"), std::string::npos);
  EXPECT_NE(html.find(">STOP UITVOER</button>"), std::string::npos);
  EXPECT_NE(html.find("'output/disarm'"), std::string::npos);
  EXPECT_NE(html.find(">OPNIEUW PROBEREN</button>"), std::string::npos);
  // The address sits in a quoted attribute, so its &, quotes and angle brackets must arrive
  // escaped; the last check looks for the raw tag anywhere in the page.
  EXPECT_NE(
      html.find("data-page=\"morvel://app/index.html?recovered=3&amp;x=&quot;&lt;b&gt;&#39;\""),
      std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace morvel_setlist_app_lib::page_recovery
