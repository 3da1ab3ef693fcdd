// Support in the running application: the band-mixer stand-in program asks it over the
// companion link, the service's stand-in takes the upload, and two instances of one band pass
// a diagnosis request and a member profile snapshot between them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/commands.h"
#include "app/src/peer_wiring.h"
#include "app/src/show_api.h"
#include "app/src/support.h"
#include "app/tests/band_devices.h"
#include "app/tests/mixer_program.h"
#include "app/tests/page_harness.h"
#include "base/src/json.h"
#include "cloud/src/origin.h"
#include "network/src/diagnostics.h"
#include "network/src/suite.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/online_library.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

extern char** environ;

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_test_support::eventually;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

using testing_support::bind_text;
using testing_support::MixerProgram;

// Takes the result without checking it first, so it is for text that has to be JSON: the literals
// of these tests and the body of a recorded upload.
bj::value parse(std::string_view text) { return morvel_base::json::parse(text, 1 << 22).value(); }

// A file that does not exist yet reads as an empty string, which lets a test poll for a journal
// before the other device has written it.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Namespace and installation are fixed, so two profiles made here differ in member and device
// alone. With the same member they describe two devices of one person in one band.
morvel_network::suite::Profile profile(std::string_view member, std::string_view device) {
  morvel_network::suite::Profile p;
  p.namespace_ = "morvel";
  p.member = std::string(member);
  p.installation_id = "6f1c2b8e-4d0a-4c7e-9b1f-2a3d4e5f6a7b";
  p.device_id = std::string(device);
  return p;
}

// Wraps an operation the way the companion link expects it: {"op":"send"} becomes
// {"support":{"input":{"op":"send"}}}.
bj::value support_query(std::string_view input) {
  return bj::object{{"support", bj::object{{"input", parse(input)}}}};
}

// The application as it starts, once per process, in a headless test run with a suite
// profile the test wrote, the service's stand-in and the band-mixer stand-in beside it.
class RunningSupportApp : public ::testing::Test {
 protected:
  // The fixture's members, the environment among them, are built before this runs. The profile is
  // saved ahead of runtime() so that the start finds it, and it carries the id of the device that
  // the online library knows.
  void SetUp() override {
    stand_in_.set_answer(morvel_test_support::http_answer("404 Not Found", ""));
    ASSERT_TRUE(morvel_network::suite::save(data_.path(), profile("Telvi", own_.id)));
    Result<std::shared_ptr<AppRuntime>> started = runtime(data_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = *started;
    // Both tests of this fixture call runtime(), which starts once per process, so each needs a
    // process of its own. A runtime left from an earlier start would show here by its other data
    // folder.
    ASSERT_EQ(app_->data_dir, data_.path());
  }

  const TempFolder data_{"running-support"};
  const TempFolder mixer_dir_{"running-support-mixer"};
  const TempFolder recorder_dir_{"running-support-recorder"};
  const TempFolder online_folder_{"running-support-online"};
  morvel_test_support::HttpsStandIn stand_in_{online_folder_.path()};
  morvel_test_support::OnlineLibrary online_{stand_in_};
  const morvel_test_support::OnlineLibrary::Member own_ = online_.add_device("Gitaar");
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv show_data_{"MORVEL_SHOW_DATA", data_.path().string()};
  const ScopedEnv mixer_env_{"SORVANE_NATIVE_DATA", mixer_dir_.path().string()};
  const ScopedEnv recorder_env_{"MORVEL_RECORDER_DATA", recorder_dir_.path().string()};
  const ScopedEnv port_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  // Any free port will do; a test that needs the number asks for it with listening_port.
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", testing_support::kAnyLoopbackPort};
  std::shared_ptr<AppRuntime> app_;
};

// Follows the number of uploads the service has seen: one after the mixer's upload, still one
// after its refused send, two after the page's send. The link is made first, because the upload is
// checked for the token of the linked device.
TEST_F(RunningSupportApp, TheMixerAppGetsDiagnosticsSupportAndTheUpload) {
  const auto linked = show_api(*app_, "cloud/connect", bj::value({{"code", own_.code}}));
  ASSERT_TRUE(linked.has_value()) << linked.error();
  MixerProgram mixer(mixer_dir_.path(), "beheer");

  // The question is a bare JSON string here, while the support questions are objects. Either way
  // the reply holds "value" on success and "error" on refusal, so "value" is checked before it is
  // read.
  const bj::value entry = mixer.ask_line("\"diagnostics\"");
  ASSERT_TRUE(entry.as_object().contains("value")) << entry;
  EXPECT_EQ(entry.at("value").at("app"), "diredadi");
  EXPECT_EQ(entry.at("value").at("platform"), "linux");  // As ⚙ → Apparaat shows it.
  EXPECT_EQ(entry.at("value").at("version"), "0.9.56");

  const bj::value diagnosed = mixer.ask(support_query(R"({"op":"diagnose"})"));
  ASSERT_TRUE(diagnosed.as_object().contains("value")) << diagnosed;
  // Refers into diagnosed, and the same report goes back unchanged as the upload below.
  const bj::value& report = diagnosed.at("value");
  ASSERT_EQ(report.at("apps").as_array().size(), 3u);
  EXPECT_EQ(report.at("apps").at(1).at("duvo").at("role"), "beheer");
  EXPECT_EQ(report.at("member"), "Telvi");
  EXPECT_TRUE(report.as_object().contains("band"));

  const bj::value uploaded =
      mixer.ask(bj::object{{"diagnostic_upload", bj::object{{"diagnosis", report}}}});
  ASSERT_TRUE(uploaded.as_object().contains("value")) << uploaded;
  EXPECT_EQ(uploaded.at("value"), parse(R"({"stored":true})"));
  ASSERT_EQ(online_.diagnoses().size(), 1u);
  EXPECT_EQ(online_.diagnoses()[0].authorization, "Bearer " + own_.token);

  // Sending is the user's own decision: a sibling app may not ask for it.
  const bj::value send = mixer.ask(support_query(R"({"op":"send"})"));
  EXPECT_EQ(send, parse(R"({"error":"Geen geverifieerde appstatuskoppeling"})"));
  // The count has not moved, so the refusal came without an upload.
  EXPECT_EQ(online_.diagnoses().size(), 1u);

  // The page's own calls go through the command layer as the window's do.
  commands::Commands commands;
  // The states are registered before the page makes its first call, as the commands work on this
  // running application.
  commands.register_states(app_);
  testing_support::PageHarness page(commands.handler());

  // The page may send: its diagnosis reaches the service, with the band facts of the role.
  bj::value sent;
  // Boost.JSON makes an object of a braced list whose items are all pairs starting with a string,
  // hence the double braces: {{"op", "send"}} is an object, {"op", "send"} an array of two
  // strings.
  ASSERT_TRUE(testing_support::resolved(
      page.call("support_api", bj::value({{"input", {{"op", "send"}}}})), &sent));
  EXPECT_EQ(sent, parse(R"({"stored":true})"));
  ASSERT_EQ(online_.diagnoses().size(), 2u);
  // Index 1 is the page's upload; index 0 is still the mixer's.
  const bj::value body = parse(online_.diagnoses()[1].body);
  EXPECT_EQ(body.at("diagnosis").at("member"), "Telvi");
  EXPECT_TRUE(body.at("diagnosis").as_object().contains("band"));

  // A failed call of the page shows up, redacted, in the page's next diagnosis and the mixer's.
  const std::string failed = testing_support::rejection(
      page.call("show_api",
                bj::value({{"path", "peer/join"},
                           {"body", {{"name", "Podium"}, {"code", "morvel-peer-1:123456789"}}}})));
  ASSERT_FALSE(failed.empty());
  ASSERT_FALSE(failed.starts_with("("));  // A rejection, not an answer.
  // The expected line is made by running the rejection through the redaction itself, so the test
  // does not depend on how a redacted sentence is worded.
  const bj::value redacted(morvel_network::diagnostics::text(failed));
  bj::value from_page;
  ASSERT_TRUE(testing_support::resolved(
      page.call("support_api", bj::value({{"input", {{"op", "diagnose"}}}})), &from_page));
  // The latest failure stands last in the log of this application, which is entry 0 of the apps.
  EXPECT_EQ(from_page.at("apps").at(0).at("logs").as_array().back(), redacted);
  const bj::value again = mixer.ask(support_query(R"({"op":"diagnose"})"));
  const bj::array& logs = again.at("value").at("apps").at(0).at("logs").as_array();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), redacted);
}

// Two exchanges run over one peer link. A request goes from the mixer through the first instance
// to the second, and its answer comes back the same way; then a profile snapshot given to the
// first instance ends up in the journal of the second.
TEST_F(RunningSupportApp, TwoInstancesOfOneBandPassADiagnosisAndAProfileSnapshot) {
  MixerProgram mixer(mixer_dir_.path(), "beheer");
  const TempFolder second_data{"running-support-b"};
  AppRuntime second;
  // A fatal failure inside the helper would end just the helper; the macro makes it end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(testing_support::start_second_device(second, second_data.path()));
  // Saved after the second instance has started, unlike the first one's profile, so the running
  // instance has to pick it up: its diagnosis must name this member.
  ASSERT_TRUE(morvel_network::suite::save(
      second_data.path(), profile("Telvi", "1c9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d")));
  ASSERT_TRUE(show_api(*app_, "peer/create", bj::value({{"name", "Podium links"}})).has_value());
  const auto code = show_api(*app_, "peer/code", std::nullopt);
  ASSERT_TRUE(code.has_value()) << code.error();
  // With beacons off the second device cannot discover the first, so the join is given this
  // address as its seed.
  const std::uint16_t peer_port = testing_support::listening_port(*app_);
  const auto joined = show_api(second, "peer/join",
                               bj::value({{"name", "Podium rechts"},
                                          {"code", code->at("code")},
                                          {"seeds", bj::array{bind_text(peer_port)}}}));
  ASSERT_TRUE(joined.has_value()) << joined.error();
  const bj::value second_id = show_api(second, "peer/status", std::nullopt)->at("id");
  // The join is the second device's view. The request below is sent by the first, so its own list
  // must show the other online before the mixer asks.
  ASSERT_TRUE(eventually([&] {
    const auto status = show_api(*app_, "peer/status", std::nullopt);
    for (const bj::value& peer : status->at("peers").as_array()) {
      if (peer.at("id") == second_id && peer.at("online") == bj::value(true)) {
        return true;
      }
    }
    return false;
  }));

  // The management role beside A asks B for its diagnosis.
  const bj::value asked = mixer.ask(bj::object{
      {"support", bj::object{{"input", bj::object{{"op", "remote"}, {"device", second_id}}}}}});
  ASSERT_TRUE(asked.as_object().contains("value")) << asked;
  // This id ties the steps together: it is looked for among the second device's pending requests,
  // named in the answer and used to ask for the status.
  const bj::value request_id = asked.at("value").at("request_id");
  // The mixer's reply does not wait for the other device, so the request is polled for. The list
  // is tested for being empty before its first entry is read.
  ASSERT_TRUE(eventually([&] {
    const auto pending = support::dispatch(second, parse(R"({"op":"pending"})"));
    return pending.has_value() && !pending->at("requests").as_array().empty() &&
           pending->at("requests").at(0).at("request_id") == request_id;
  }));
  const auto answered = support::dispatch(
      second, bj::object{{"op", "answer"}, {"request_id", request_id}, {"send", true}});
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->at("state"), "answered");
  // Declared outside the lambda, so that the last reply is there for the failure message and for
  // the checks that follow. Within the lambda the diagnosis is looked at once the state is
  // "answered", not before.
  bj::value status;
  ASSERT_TRUE(eventually([&] {
    status = mixer.ask(bj::object{
        {"support",
         bj::object{{"input", bj::object{{"op", "remote_status"}, {"request_id", request_id}}}}}});
    return status.as_object().contains("value") &&
           status.at("value").at("state") == bj::value("answered") &&
           status.at("value").at("diagnosis").is_object();
  })) << status;
  const bj::value& diagnosis = status.at("value").at("diagnosis");
  EXPECT_EQ(diagnosis.at("member"), "Telvi");
  EXPECT_EQ(diagnosis.at("apps").at(0).at("app"), "diredadi");
  // An answer to another device never carries a band summary, even from a management device.
  EXPECT_FALSE(diagnosis.as_object().contains("band"));

  // A's member profile snapshot reaches B's journal.
  const bj::value snapshot = parse(
      R"({"protocol":"morvel-member-profile-lan-1","namespace":"morvel","member":"Telvi",)"
      R"("confirmed":null,"patches":[{"id":"p1","at":1,"base_revision":null,)"
      R"("section":"preferences","path":["setlist","lyricFont"],"value":24,"remove":false}]})");
  const auto exchanged = show_api(*app_, "member-profile/lan", bj::value({{"snapshot", snapshot}}));
  ASSERT_TRUE(exchanged.has_value()) << exchanged.error();
  const fs::path journal = second_data.path() / "peer-member-profiles.json";
  // The quotes are part of the search, so an id such as "p10" would not count as a match.
  EXPECT_TRUE(eventually([&] { return read(journal).find("\"p1\"") != std::string::npos; }));

  // An absent body is a case of its own, different from a JSON null, hence the optional.
  struct Case {
    std::string name;
    std::optional<bj::value> body;
    std::string sentence;
  };
  // The first two are turned down for the shape of the request, the last for the snapshot inside a
  // well-formed one, and the sentences tell these apart.
  const Case cases[] = {
      {"no body", std::nullopt, "Ongeldige profieluitwisseling"},
      {"an extra member", bj::object{{"snapshot", nullptr}, {"extra", 1}},
       "Ongeldige profieluitwisseling"},
      {"a list", bj::object{{"snapshot", bj::array{}}}, "Profielsnapshot ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto malformed = show_api(*app_, "member-profile/lan", c.body);
    ASSERT_FALSE(malformed.has_value());
    EXPECT_EQ(malformed.error(), c.sentence);
  }
  // A full copy of the snapshot accepted above with one field changed, so the refusal can be put
  // down to the member.
  bj::value foreign = snapshot;
  foreign.as_object()["member"] = "Ravik";
  const auto refused = show_api(*app_, "member-profile/lan", bj::value({{"snapshot", foreign}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Profielsnapshot hoort niet bij deze Diredadigebruiker");
  // Stops the second device's link while its runtime and data folder still exist; both are locals
  // that go at the end of the test.
  second.peer->stop();
}

}  // namespace
}  // namespace morvel_setlist_app_lib
