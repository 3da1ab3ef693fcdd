/*
 * Drives the output service through its named actions and checks the answers together with what
 * reaches a local listener. The normal path is to save routes, arm, select a song, prepare and
 * execute: prepare returns a job id and sends nothing, and execute uses that id to start the cue.
 * The tests move the monotonic clock by hand, which makes the one-minute limit and the gap between
 * presets exact. Refusals are compared as whole sentences, because the sentence shows which check
 * stopped the action and so in what order the checks run.
 */
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "output/src/resolve.h"
#include "output/src/route.h"
#include "output/src/service.h"
#include "output/tests/action_fixture.h"
#include "test_support/scoped_env.h"

namespace morvel_output {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using morvel_base::Result;

// The answer for an id that is no longer the current preparation: a minute old, replaced by a
// newer one, or made before output was switched off.
constexpr std::string_view kExpired = "Voorbereiding vervallen; bereid de cue opnieuw voor";
// The answer for an id that is still the newest and fresh enough, but whose job was cancelled or
// whose song has changed since.
constexpr std::string_view kUsedOrChanged =
    "Voorbereiding is gebruikt of nummer/routes zijn veranderd; bereid opnieuw voor";

class OutputActions : public testing::ServiceActionsTest {};

TEST_F(OutputActions, ArmingWithoutRoutesIsRefusedAndOutputStaysOff) {
  // With a song already selected, the missing route is what the refusal is about.
  select_alpha();
  EXPECT_EQ(refusal("output/arm"), "Stel eerst een uitvoerroute in");
  EXPECT_FALSE(ok("output/status").at("armed").as_bool());

  ok("output/routes", osc_routes());
  const bj::value status = ok("output/arm");
  EXPECT_TRUE(status.at("armed").as_bool());
  EXPECT_FALSE(status.at("discovering").as_bool());  // No route names a found session.
}

TEST_F(OutputActions, WithoutAnMdnsResponderNoSessionRouteArmsAndDiscoveryDoesNotStart) {
  constexpr std::string_view kNoBrowser = "MIDI-sessies zoeken kon niet starten";
  // Points D-Bus at a socket path that this test never creates, so the outcome does not depend on
  // whether the machine runs an mDNS responder. The variable has to stay in scope for the whole
  // test, because arm and discover both run under it.
  const morvel_test_support::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS",
                                           "unix:path=" + (folder_ / "no-bus").string());
  // The route gives a service name and no host, so its address has to be found first. Saving such
  // a route works; arming it is what fails.
  ok("output/routes",
     bj::object{{"routes", bj::array{bj::object{{"key", "midi:named:Keys"},
                                                {"name", "Keys"},
                                                {"transport", "rtp_midi"},
                                                {"port", 5004},
                                                {"service", "Keys._apple-midi._udp.local."}}}}});
  // Arming fails as a whole when the search cannot start: the status below shows output still off
  // and no search running.
  EXPECT_EQ(refusal("output/arm"), kNoBrowser);
  EXPECT_EQ(refusal("output/discover"), kNoBrowser);
  const bj::value status = ok("output/status");
  EXPECT_FALSE(status.at("armed").as_bool());
  EXPECT_FALSE(status.at("discovering").as_bool());
  EXPECT_EQ(status.at("discovered"), bj::array());
}

// Fixes the order of the checks: restricted role, cue permission, output on, song selected, and
// only then the name. An unknown action therefore gets the same answer as a known one until the
// earlier conditions are met.
TEST_F(OutputActions, AnUnknownNameIsAnsweredOnlyAfterTheRoleOutputAndSongChecks) {
  // "output/abcdef" has 13 bytes; "output/sample_status" is no sample action.
  const std::vector<std::string_view> unknown = {"output/abcdef", "output/sample_status", "output/",
                                                 "output/Arm"};
  const auto expect_all = [&](std::string_view sentence) {
    for (const std::string_view name : unknown) {
      SCOPED_TRACE(name);
      EXPECT_EQ(refusal(name), sentence);
    }
  };
  band_->set_restricted(true);
  expect_all(kOutputRestricted);
  EXPECT_EQ(refusal("output/arm"), kOutputRestricted);
  band_->set_restricted(false);
  band_->refuse_cues("Herstel eerst de lokale bandkoppeling");
  expect_all("Herstel eerst de lokale bandkoppeling");
  band_->allow_cues();

  // From here one obstacle is removed at a time: first output is off, then it is on without a
  // song, and finally alpha is selected and the name itself is judged. Prepare is asked alongside
  // to show that a real action meets the same refusals.
  expect_all("Zet uitvoer eerst bewust aan");
  EXPECT_EQ(refusal("output/prepare", bj::object{{"id", testing::kAlpha}}),
            "Zet uitvoer eerst bewust aan");
  ok("output/routes", osc_routes());
  ok("output/arm");
  expect_all("Kies eerst een nummer");
  EXPECT_EQ(refusal("output/prepare", bj::object{{"id", testing::kAlpha}}),
            "Kies eerst een nummer");
  select_alpha();
  expect_all("Onbekende uitvoeractie");
}

TEST_F(OutputActions, PrepareAnswersTheJobItsRoutesThePresetAndTheTotal) {
  arm_for_alpha();
  const bj::value answer = ok("output/prepare", bj::object{{"id", testing::kAlpha}});
  ASSERT_TRUE(answer.is_object());
  std::vector<std::string> keys;
  for (const auto& member : answer.as_object()) {
    keys.emplace_back(member.key());
  }
  // Compared as a list and not as a set, so the order of the keys in the answer is fixed too.
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "routes", "selected", "total"}));
  const std::string job_id(answer.at("job_id").as_string());
  EXPECT_TRUE(morvel_base::uuid::is_uuid(job_id));
  // Parsing the id and writing it out again gives the same text, so the id is already in the form
  // that hyphenated() produces and can be compared as plain text.
  EXPECT_EQ(job_id, morvel_base::uuid::hyphenated(*morvel_base::uuid::parse(job_id)));
  EXPECT_EQ(morvel_base::json::canonical_text(answer.at("routes")), R"(["Licht"])");
  EXPECT_EQ(answer.at("total"), 1);
  EXPECT_EQ(answer.at("selected").at("preset_id"),
            bj::value(morvel_show_core::testing_support::numbered_uuid(1)));
  EXPECT_EQ(answer.at("selected").at("preset_name"), "Intro");

  const bj::value job = newest_job();
  EXPECT_EQ(job.at("id"), bj::value(job_id));
  EXPECT_EQ(job.at("phase"), "prepared");
  EXPECT_EQ(job.at("title"), "alpha");
  EXPECT_EQ(job.at("total"), 1);
  EXPECT_FALSE(listener_.receive(50).has_value());  // Nothing goes out before execute.
}

TEST_F(OutputActions, PrepareRefusesWithTheSentenceOfItsFirstProblem) {
  const std::string silent = morvel_show_core::testing_support::numbered_uuid(2);
  // A preset without messages to send; the last row below asks for it by id.
  add_preset(silent, "Stil", "/scene/2", false);
  arm_for_alpha();
  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  // A missing id, a number as id and a body that is no object share one sentence. kOtherJobId
  // serves here merely as an id that is not the selected song.
  const Case cases[] = {
      {"no id", bj::object(), "Nummer ontbreekt"},
      {"id no text", bj::object{{"id", 7}}, "Nummer ontbreekt"},
      {"body no object", bj::array{testing::kAlpha}, "Nummer ontbreekt"},
      {"another song", bj::object{{"id", testing::kOtherJobId}}, "Kies dit nummer eerst"},
      {"a preset that sends nothing", bj::object{{"id", testing::kAlpha}, {"preset_id", silent}},
       "Dit nummer heeft geen uitvoerberichten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal("output/prepare", c.body), c.sentence);
  }
  // A route the plan needs is gone: resolution's sentence passes through.
  ok("output/routes", bj::object{{"routes", bj::array{bj::object{{"key", "osc:Beamer"},
                                                                 {"name", "Beamer"},
                                                                 {"transport", "osc"},
                                                                 {"host", "127.0.0.1"},
                                                                 {"port", listener_.port()}}}}});
  // Saving routes switches output off, so it has to be armed again; without this, prepare would be
  // refused for that reason and never reach the missing route. Arming itself does not mind that
  // the song needs a route that is gone.
  ok("output/arm");
  EXPECT_EQ(refusal("output/prepare", bj::object{{"id", testing::kAlpha}}),
            "Uitvoerroute ontbreekt: osc:Licht");
  // None of the refused preparations left a job behind.
  EXPECT_TRUE(ok("output/status").at("jobs").as_array().empty());
}

TEST_F(OutputActions, ExecuteWithinAMinuteSendsThePreparedCue) {
  arm_for_alpha();
  const std::string job_id = prepare();
  // Just inside the limit: 59.9 s is accepted here, while the next test is refused at exactly 60
  // s.
  monotonic_.advance(59'900ms);
  const bj::value status = execute(job_id);
  EXPECT_TRUE(status.at("armed").as_bool());

  EXPECT_EQ(listener_.receive(), osc_bytes("/scene/1"));
  // Execute answers before the cue is finished, so the final phase is waited for and not read
  // once.
  ASSERT_TRUE(newest_job_reaches("sent"));
  const bj::value job = newest_job();
  EXPECT_EQ(job.at("id"), bj::value(job_id));
  EXPECT_EQ(job.at("attempted"), 1);
  EXPECT_EQ(job.at("sent"), 1);
  // The preset went out: the show core counts it as the last one sent.
  EXPECT_TRUE(
      status_becomes([](const bj::value& now) { return now.at("navigation").at("index") == 0; }));
}

TEST_F(OutputActions, ExecuteRefusesACueThatIsNotTheFreshLastPreparation) {
  arm_for_alpha();
  {
    SCOPED_TRACE("a minute old");
    const std::string job_id = prepare();
    // The limit is exclusive: at exactly 60 s the preparation has expired. The blocks after this
    // one prepare again, so their age counts from the advanced clock.
    monotonic_.advance(60s);
    EXPECT_EQ(refusal("output/execute", bj::object{{"job_id", job_id}}), kExpired);
  }
  {
    SCOPED_TRACE("an older preparation");
    const std::string first = prepare();
    // A new preparation replaces the one before it, even though the first was never used.
    prepare();
    EXPECT_EQ(refusal("output/execute", bj::object{{"job_id", first}}), kExpired);
  }
  {
    SCOPED_TRACE("prepared before output was switched off and on");
    const std::string job_id = prepare();
    ok("output/disarm");
    // Output is on again, so the refusal concerns the old id and not the switch.
    ok("output/arm");
    EXPECT_EQ(refusal("output/execute", bj::object{{"job_id", job_id}}), kExpired);
  }
  {
    SCOPED_TRACE("the song changed since");
    const std::string job_id = prepare();
    // The id is fresh and the newest, so it passes the expiry check and fails on the changed song,
    // which has a sentence of its own.
    rename_alpha("alpha!");
    EXPECT_EQ(refusal("output/execute", bj::object{{"job_id", job_id}}), kUsedOrChanged);
  }
  EXPECT_EQ(refusal("output/execute"), "Voorbereiding ontbreekt");
  EXPECT_EQ(refusal("output/execute", bj::object{{"job_id", 1}}), "Voorbereiding ontbreekt");
  // Five attempts with an unusable id or none at all have sent nothing.
  EXPECT_FALSE(listener_.receive(100).has_value());
}

TEST_F(OutputActions, CancelEndsThePreparedCueAndLeavesTheTokenForExecuteToRefuse) {
  arm_for_alpha();
  const std::string job_id = prepare();
  // Cancelling ends this one job and leaves output armed, unlike disarm.
  const bj::value status = ok("output/cancel", bj::object{{"job_id", job_id}});
  EXPECT_EQ(status.at("jobs").at(0).at("phase"), "cancelled");
  EXPECT_TRUE(status.at("armed").as_bool());

  // The id is still recognised after the cancel, so execute calls it used and not expired. A
  // second cancel of the same job points to STOP, while an id that was never handed out is
  // reported as lapsed.
  EXPECT_EQ(refusal("output/execute", bj::object{{"job_id", job_id}}), kUsedOrChanged);
  EXPECT_EQ(refusal("output/cancel", bj::object{{"job_id", job_id}}),
            "Cue is al gebruikt; gebruik STOP om uitvoer te stoppen");
  EXPECT_EQ(refusal("output/cancel", bj::object{{"job_id", testing::kOtherJobId}}),
            "Voorbereiding vervallen");
  EXPECT_EQ(refusal("output/cancel"), "Voorbereiding ontbreekt");
  EXPECT_FALSE(listener_.receive(100).has_value());
}

TEST_F(OutputActions, ExecuteWaitsForTheCueInFlight) {
  add_preset(morvel_show_core::testing_support::numbered_uuid(2), "Couplet", "/scene/2");
  // All presets go out in one cue, 10,000 ms apart. With two presets the total is 2, the route
  // they share is listed once, and the selected preset_id is null because no single preset was
  // chosen.
  set_trigger_settings([](morvel_show_core::trigger::Settings& settings) {
    settings.all_presets = true;
    settings.between_presets_ms = 10'000;
  });
  arm_for_alpha();
  const bj::value first = ok("output/prepare", bj::object{{"id", testing::kAlpha}});
  EXPECT_EQ(first.at("total"), 2);
  EXPECT_EQ(morvel_base::json::canonical_text(first.at("routes")), R"(["Licht"])");
  EXPECT_EQ(first.at("selected").at("preset_id"), nullptr);
  const std::string first_id(first.at("job_id").as_string());
  execute(first_id);
  // The second scene is due 10 s after the first, which the frozen clock never reaches.
  EXPECT_EQ(listener_.receive(), osc_bytes("/scene/1"));
  // One of two messages is out, so the job stays running and status names it as active. That keeps
  // the cue in flight for as long as the test needs.
  ASSERT_TRUE(newest_job_reaches("running"));
  EXPECT_EQ(ok("output/status").at("active"), bj::value(first_id));

  const std::string second = prepare();  // Preparing meanwhile is allowed.
  EXPECT_EQ(refusal("output/execute", bj::object{{"job_id", second}}),
            "Wacht tot de huidige cue klaar is");

  // Disarming must also drop what is still waiting. The clock then moves 11 s, past the 10 s at
  // which the second scene was due, and nothing may arrive.
  ok("output/disarm");
  monotonic_.advance(11s);
  EXPECT_FALSE(listener_.receive(200).has_value());
}

TEST_F(OutputActions, WhileSuspendedEveryActionButStatusAnswersThatTheAppSleeps) {
  // The refusals below are compared with this same constant, so a changed text would go unnoticed
  // there; its length in bytes is therefore pinned here.
  EXPECT_EQ(kSleeping.size(), 55u);
  arm_for_alpha();
  const std::string job_id = prepare();
  ASSERT_TRUE(service_->suspend(true).has_value());

  struct Call {
    std::string_view action;
    bj::value body;
  };
  // Even disarm, cancel and an unknown name are refused, so the sleep check comes before the
  // checks on role, output and name.
  const Call calls[] = {
      {"output/disarm", bj::object()},
      {"output/cancel", bj::object{{"job_id", job_id}}},
      {"output/routes", osc_routes()},
      {"output/discover", bj::object()},
      {"output/native_status", bj::object()},
      {"output/arm", bj::object()},
      {"output/prepare", bj::object{{"id", testing::kAlpha}}},
      {"output/execute", bj::object{{"job_id", job_id}}},
      {"output/samples_status", bj::object()},
      {"output/abcdef", bj::object()},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.action);
    EXPECT_EQ(refusal(call.action, call.body), kSleeping);
  }
  const bj::value status = ok("output/status");
  // Suspending does more than block actions: it switches output off and cancels the prepared job.
  EXPECT_FALSE(status.at("armed").as_bool());
  EXPECT_EQ(status.at("jobs").at(0).at("phase"), "cancelled");

  ASSERT_TRUE(service_->suspend(false).has_value());
  // Waking does not restore the earlier armed state; output has to be switched on again by an
  // explicit arm.
  EXPECT_FALSE(ok("output/status").at("armed").as_bool());
  EXPECT_TRUE(ok("output/arm").at("armed").as_bool());
}

TEST_F(OutputActions, RoutesAreSavedToOutputJsonAndSwitchOutputOff) {
  arm_for_alpha();
  const bj::value body = bj::object{
      {"routes", bj::array{osc_routes().at("routes").at(0), bj::object{{"key", "midi:named:Keys"},
                                                                       {"name", "Keys"},
                                                                       {"transport", "rtp_midi"},
                                                                       {"host", "192.168.1.20"},
                                                                       {"port", 5004},
                                                                       {"broadcast", true}}}}};
  const bj::value status = ok("output/routes", body);
  EXPECT_FALSE(status.at("armed").as_bool());
  // The expected list goes through read_routes first, so parsed routes are compared and not the
  // JSON as it was typed.
  const Result<std::vector<Route>> sent = read_routes(body.at("routes"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(status.at("routes"), routes_json(*sent));
  const Result<std::vector<Route>> saved = load_routes(output_file_);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, *sent);
  const std::string saved_text = *morvel_base::files::read_file(output_file_, 1 << 16);

  // Refused lists change nothing, not even whether output is on.
  ok("output/arm");
  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  // Faults in the shape of the list share one sentence. Port 0 has the right shape and is refused
  // for its value, with a different sentence.
  const Case cases[] = {
      {"no routes", bj::object(), "Routes ongeldig"},
      {"no list", bj::object{{"routes", 5}}, "Routes ongeldig"},
      {"a route without port",
       bj::object{{"routes", bj::array{bj::object{
                                 {"key", "osc:Licht"}, {"name", "Licht"}, {"transport", "osc"}}}}},
       "Routes ongeldig"},
      {"port 0",
       bj::object{{"routes", bj::array{bj::object{{"key", "osc:Licht"},
                                                  {"name", "Licht"},
                                                  {"transport", "osc"},
                                                  {"host", "127.0.0.1"},
                                                  {"port", 0}}}}},
       "Routeprotocol of poort ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal("output/routes", c.body), c.sentence);
    // Output was armed again before this loop, because the successful save had switched it off. A
    // refused list must leave it on and the file unchanged byte for byte.
    EXPECT_TRUE(ok("output/status").at("armed").as_bool());
    EXPECT_EQ(*morvel_base::files::read_file(output_file_, 1 << 16), saved_text);
  }

  // A list that cannot be written: output is off and the old list stays in force.
  std::filesystem::remove(output_file_);
  // A directory with something in it cannot be replaced by a file, so the save fails whatever
  // rights the test runs with.
  std::filesystem::create_directories(output_file_ / "in-the-way");
  EXPECT_EQ(refusal("output/routes", osc_routes()), "Routes niet opgeslagen");
  const bj::value after = ok("output/status");
  // A list refused for its content leaves output on, but a failed write comes after output was
  // switched off. The routes shown are still the earlier ones, although their file is gone.
  EXPECT_FALSE(after.at("armed").as_bool());
  EXPECT_EQ(after.at("routes"), routes_json(*sent));
}

TEST_F(OutputActions, ADamagedRouteFileRefusesArmingAndSavingWithItsSentence) {
  constexpr std::string_view kDamaged =
      "Uitvoerconfiguratie beschadigd; bestand behouden, uitvoer uit";
  // The service is stopped before its file is overwritten, so that the next start reads the
  // damaged text.
  service_.reset();
  ASSERT_TRUE(
      morvel_base::files::write_atomically(output_file_, "[{]", morvel_base::files::Privacy::Shared)
          .has_value());
  service_ = start();
  // A damaged file does not stop the service from starting; it holds back arming and saving.
  ASSERT_NE(service_, nullptr);
  select_alpha();

  EXPECT_EQ(refusal("output/arm"), kDamaged);
  EXPECT_EQ(refusal("output/routes", osc_routes()), kDamaged);
  // Saving is refused so that the unreadable file stays as it was and can still be recovered by
  // hand.
  EXPECT_EQ(*morvel_base::files::read_file(output_file_, 1 << 16), "[{]");
  const bj::value status = ok("output/status");
  EXPECT_EQ(status.at("error"), bj::value(kDamaged));
  EXPECT_FALSE(status.at("armed").as_bool());
  ok("output/native_status");
}

TEST_F(OutputActions, APoisonedControllerLockIsAnsweredWithRestartTheApp) {
  arm_for_alpha();
  // An exception that leaves with() reaches the caller and also marks the lock as poisoned, since
  // the controller may be half changed.
  EXPECT_THROW(static_cast<void>(shared_->with([](morvel_show_core::Controller&) {
                 throw std::runtime_error("half-changed");
               })),
               std::runtime_error);
  ASSERT_TRUE(shared_->poisoned());
  EXPECT_EQ(refusal("output/prepare", bj::object{{"id", testing::kAlpha}}), "Herstart de app");
  // This id was never prepared, yet the answer is to restart, so the poisoned lock is met before
  // the id is judged. Status needs the controller too and fails the same way.
  EXPECT_EQ(refusal("output/execute", bj::object{{"job_id", testing::kJobId}}), "Herstart de app");
  EXPECT_EQ(refusal("output/status"), "Herstart de app");
}

// Having no sender is an ordinary answer and not a refusal: the action succeeds, with available
// false and the explanation in error.
TEST_F(OutputActions, NativeStatusWithoutASenderPointsToTheAndroidApp) {
  EXPECT_EQ(morvel_base::json::canonical_text(ok("output/native_status")),
            R"({"available":false,"devices":[],"error":"Bluetooth/USB-MIDI werkt op de )"
            R"(Android-app die deze route uitvoert"})");
}

}  // namespace
}  // namespace morvel_output
