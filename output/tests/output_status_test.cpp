/*
 * Drives the output service through its "output/status" action and checks the JSON answer. A test
 * first puts the state in place, such as the band's status, the routes, a saved journal or the
 * trigger settings, and then asks for a fresh status. The answer gathers members from these
 * sources, so the tests also fix which trouble is shown inside the status and which makes the
 * whole action fail. One test stops the service, writes a journal and starts it again, because its
 * jobs have to come from disk.
 */
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "output/src/journal.h"
#include "output/src/resolve.h"
#include "output/src/service.h"
#include "output/tests/action_fixture.h"

namespace morvel_output {
namespace {

namespace bj = boost::json;
using morvel_base::Result;
using morvel_show_core::testing_support::numbered_uuid;

class OutputStatus : public testing::ServiceActionsTest {
 protected:
  // The text may be at most 65,536 bytes (1 << 16). ASSERT_* cannot be used in a function that
  // returns a value, so bad JSON is recorded as a failure and null is returned, which lets the
  // test go on.
  bj::value parsed(std::string_view text) {
    const Result<bj::value> value = morvel_base::json::parse(text, 1 << 16);
    EXPECT_TRUE(value.has_value()) << text;
    return value.has_value() ? *value : bj::value();
  }
};

TEST_F(OutputStatus, HoldsItsMembersInByteOrderWithTheirValues) {
  const bj::value status = ok("output/status");
  ASSERT_TRUE(status.is_object());
  // A boost::json::object iterates in insertion order, and comparing two objects ignores order.
  // Collecting the keys in a vector is what makes the order part of the check.
  std::vector<std::string> keys;
  for (const auto& member : status.as_object()) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "armed", "automatic", "band_configured",
                                            "cue_owner", "cue_owner_name", "cue_peers",
                                            "discovered", "discovering", "eligible", "error",
                                            "jobs", "local_song", "native_connection", "navigation",
                                            "owns_cue_token", "permission_error", "routes"}));
  // at() throws for a missing member, so null here means that the member is present and holds
  // null.
  EXPECT_EQ(status.at("active"), nullptr);
  EXPECT_EQ(status.at("armed"), false);
  EXPECT_EQ(status.at("automatic"), false);
  EXPECT_EQ(status.at("band_configured"), false);
  EXPECT_EQ(status.at("cue_owner").at("root"), bj::value(testing::kThisDevice));
  EXPECT_EQ(status.at("cue_owner_name"), "Keys-laptop");
  EXPECT_EQ(status.at("cue_peers"), bj::array());
  EXPECT_EQ(status.at("discovered"), bj::array());
  EXPECT_EQ(status.at("discovering"), false);
  EXPECT_EQ(status.at("eligible"), true);
  EXPECT_EQ(status.at("error"), "");  // The empty text, not null.
  EXPECT_EQ(status.at("jobs"), bj::array());
  EXPECT_TRUE(status.at("local_song").at("enabled").is_bool());
  // Comparing the canonical text checks the whole nested object at once: an extra or missing
  // member fails as well.
  EXPECT_EQ(morvel_base::json::canonical_text(status.at("native_connection")),
            R"({"enabled":false,"error":null,"phase":"off"})");
  EXPECT_EQ(status.at("navigation"), shared_->lock().value()->sent_preset_status(1));
  EXPECT_EQ(status.at("owns_cue_token"), true);
  EXPECT_EQ(status.at("permission_error"), nullptr);
  EXPECT_EQ(status.at("routes"), bj::array());

  // The routes are saved through the service and read back from its file, so the status has to
  // show what was stored and not merely what was posted.
  ok("output/routes", osc_routes());
  const Result<std::vector<Route>> routes = load_routes(output_file_);
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(ok("output/status").at("routes"), routes_json(*routes));
}

// The owner is the "to" of the last transfer, or the root when there are no transfers. Owning the
// token takes an owner equal to this device's id and no conflict, while the name is looked up
// separately. That is why a conflict over this device's own role gives owns = false and still the
// name "Keys".
TEST_F(OutputStatus, NamesTheHolderOfTheCueRole) {
  const std::string self = std::string(testing::kThisDevice);
  const std::string other = std::string(testing::kOtherDevice);
  // The cases are JSON fragments joined around the two ids; this one closes with the list bracket,
  // so each case adds only the final brace.
  const std::string peers = R"("peers":[{"id":")" + other + R"(","name":"Drums-laptop"}])";
  struct Case {
    std::string name;
    std::string peer_status;
    bool owns;
    std::string_view owner_name;
  };
  // Example: root self with transfers to self and then to other gives the owner other, so owns is
  // false and the name is "Drums-laptop". The string "ja" does not count as a conflict; only the
  // boolean does. A missing owner must not match a peer that has no id, so "Ghost" does not
  // appear.
  const Case cases[] = {
      {"root is this device",
       R"({"id":")" + self + R"(","name":"Keys","cue_owner":{"root":")" + self +
           R"(","transfers":[]},)" + peers + "}",
       true, "Keys"},
      {"the last transfer wins over the root",
       R"({"id":")" + self + R"(","name":"Keys","cue_owner":{"root":")" + self +
           R"(","transfers":[{"to":")" + self + R"("},{"to":")" + other + R"("}]},)" + peers + "}",
       false, "Drums-laptop"},
      {"handed to this device",
       R"({"id":")" + self + R"(","name":"Keys","cue_owner":{"root":")" + other +
           R"(","transfers":[{"to":")" + self + R"("}]},)" + peers + "}",
       true, "Keys"},
      {"in conflict",
       R"({"id":")" + self + R"(","name":"Keys","cue_owner":{"root":")" + self +
           R"(","transfers":[],"conflict":true},)" + peers + "}",
       false, "Keys"},
      {"a conflict that is no boolean",
       R"({"id":")" + self + R"(","name":"Keys","cue_owner":{"root":")" + self +
           R"(","conflict":"ja"},)" + peers + "}",
       true, "Keys"},
      {"this device without a name",
       R"({"id":")" + self + R"(","cue_owner":{"root":")" + self + R"("},)" + peers + "}", true,
       "Dit apparaat"},
      {"a device not among the peers",
       R"({"id":")" + self + R"(","name":"Keys","cue_owner":{"root":"c3"},)" + peers + "}", false,
       "Gekozen bandapparaat (offline)"},
      {"a peer without a name",
       R"({"id":")" + self + R"(","name":"Keys","cue_owner":{"root":")" + other +
           R"("},"peers":[{"id":")" + other + R"("}]})",
       false, "Gekozen bandapparaat (offline)"},
      {"peers no list",
       R"({"id":")" + self + R"(","name":"Keys","cue_owner":{"root":")" + other +
           R"("},"peers":{}})",
       false, "Gekozen bandapparaat (offline)"},
      {"no owner and a peer without id",
       R"({"id":")" + self + R"(","cue_owner":{"transfers":[]},"peers":[{"name":"Ghost"}]})", false,
       "Gekozen bandapparaat (offline)"},
      {"neither owner nor id", R"({"name":"Keys"})", false, "Keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One service answers all cases, so a peer status kept from an earlier case would show up here
    // as a wrong owner.
    band_->set_status(parsed(c.peer_status));
    const bj::value status = ok("output/status");
    EXPECT_EQ(status.at("owns_cue_token"), c.owns);
    EXPECT_EQ(status.at("cue_owner_name"), bj::value(c.owner_name));
  }
}

// An empty peer status is no error: the copied members become null. With neither an owner nor an
// id the name is this device's own, and without a name that becomes "Dit apparaat", yet the token
// is not owned.
TEST_F(OutputStatus, ShowsAbsentPeerMembersAsNull) {
  band_->set_status(bj::object());
  const bj::value status = ok("output/status");
  EXPECT_EQ(status.at("band_configured"), nullptr);
  EXPECT_EQ(status.at("cue_owner"), nullptr);
  EXPECT_EQ(status.at("cue_peers"), nullptr);
  EXPECT_EQ(status.at("owns_cue_token"), false);
  EXPECT_EQ(status.at("cue_owner_name"), "Dit apparaat");
}

TEST_F(OutputStatus, ShowsARefusedRoleInsteadOfFailing) {
  band_->set_restricted(true);
  bj::value status = ok("output/status");
  EXPECT_EQ(status.at("eligible"), false);
  EXPECT_EQ(status.at("permission_error"), bj::value(kOutputRestricted));

  // The restriction is lifted first, so that the second refusal can come only from the cue
  // permission.
  band_->set_restricted(false);
  band_->refuse_cues("Herstel eerst de lokale bandkoppeling");
  status = ok("output/status");
  EXPECT_EQ(status.at("eligible"), false);
  EXPECT_EQ(status.at("permission_error"), "Herstel eerst de lokale bandkoppeling");
}

// A refused role still leaves a status to show, but a peer status that cannot be read fails the
// action with the band's own sentence.
TEST_F(OutputStatus, AnswersAFailingPeerStatusWithItsSentence) {
  band_->fail_status("Herstart de bandapp");
  EXPECT_EQ(refusal("output/status"), "Herstart de bandapp");
}

TEST_F(OutputStatus, ListsTheNewestEightJobsNewestFirst) {
  // The running service is stopped before the journal file is written, and the new one starts
  // after the save, so it finds the twenty jobs at startup.
  service_.reset();
  std::vector<journal::Job> jobs;
  for (int n = 1; n <= 20; ++n) {
    journal::Job job =
        testing::queued_job(numbered_uuid(n), "digest", 1, {testing::osc_packet(0, 9000, {0x01})});
    job.phase = std::string(journal::kSent);
    job.attempted = 1;
    job.sent = 1;
    jobs.push_back(std::move(job));
  }
  journal::Journal journal(std::move(jobs));
  ASSERT_TRUE(journal.save(folder_ / "output-journal.json").has_value());
  service_ = start();
  ASSERT_NE(service_, nullptr);

  const bj::value status = ok("output/status");
  // A reference into status, which therefore has to stay a named local for as long as the
  // summaries are used.
  const bj::array& summaries = status.at("jobs").as_array();
  ASSERT_EQ(summaries.size(), 8u);
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    SCOPED_TRACE(i);
    // Job 20 was added last and comes first: i = 0 gives 20 and i = 7 gives 13.
    EXPECT_EQ(summaries[i].at("id"), bj::value(numbered_uuid(20 - i)));
    EXPECT_EQ(summaries[i].at("phase"), "sent");
    EXPECT_EQ(summaries[i].at("total"), 1);
  }
}

// The switch is off in the default status, so true here can only come from the changed setting,
// without a restart.
TEST_F(OutputStatus, ShowsTheAutomaticCueSwitch) {
  set_trigger_settings(
      [](morvel_show_core::trigger::Settings& settings) { settings.selection_action = true; });
  EXPECT_EQ(ok("output/status").at("automatic"), true);
}

}  // namespace
}  // namespace morvel_output
