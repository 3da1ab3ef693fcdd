// The tool handler of the running application (its runtime as start-up builds it) with its
// confirmations, the page command duvo_tool for this app, and the app's own tool server on
// loopback. The clocks are fixed for the whole run, so a ticket's age and the idle pause are
// set by the test.
#include "app/src/duvo_link.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/commands.h"
#include "app/src/show_api.h"
#include "app/tests/band_devices.h"
#include "app/tests/page_harness.h"
#include "base/src/clock.h"
#include "core/src/records.h"
#include "duvo/src/local.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::duvo_link {
namespace {

namespace bj = boost::json;
using morvel_test_support::ScopedEnv;
using testing_support::PageHarness;
using testing_support::rejection;
using testing_support::resolved;

// The constructor adds Alfa before Bravo and then selects Alfa, so "next" from the starting state
// leads to Bravo.
constexpr std::string_view kAlfa = "6f1c2d3e-0001-4a5b-8c7d-000000000001";
constexpr std::string_view kBravo = "6f1c2d3e-0002-4a5b-8c7d-000000000002";
// The refusal for a ticket whose app state moved after prepare. The ticket is spent along with it,
// so a second try gets kUsed instead.
constexpr std::string_view kChanged =
    "Diredadi of verbinding veranderd; vraag een nieuw voorstel. Niets uitgevoerd";
// One sentence covers each way a ticket can be gone: executed, used up by another actor, refused
// after a change, or cleared when too many were waiting.
constexpr std::string_view kUsed = "Voorstel verlopen of al gebruikt; vraag een nieuw voorstel";
// Expected on the navigation card only. The follow card has its own line about MIDI output in this
// place.
constexpr std::string_view kCueWarning =
    "Bij ingeschakelde MIDI-uitvoer kan nummerkeuze de normale cues starten. Duvo zet MIDI "
    "nooit zelf aan.";
// The same sentence answers sync_now and reconnect for both "band" and "cloud", so it does not
// tell which action was started.
constexpr std::string_view kSmallDone =
    "Opnieuw ophalen en bijwerken gestart. Er is niets naar de mixer of MIDI-apparatuur "
    "verstuurd; instellingen zijn niet gewijzigd.";

// Runs the started application in a temporary folder and talks to its tool handler as a chosen
// actor. State is set up and read back through show_api, while proposals go through prepare() and
// execute(), so a test can compare what a ticket did with what the app itself reports. The two
// clocks stand still unless a test advances them.
class DuvoLink : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so the folder, the environment and
  // the fixed clocks are in place when runtime() starts. The arming route is saved first, so it is
  // already in the folder at start-up; the "output arming" case arms the output later.
  DuvoLink() {
    EXPECT_TRUE(testing_support::save_arming_route(folder_.path()));
    Result<std::shared_ptr<AppRuntime>> started = runtime(folder_.path());
    EXPECT_TRUE(started.has_value()) << started.error();
    app_ = *started;
    for (const auto& [id, title] : {std::pair{kAlfa, "Alfa"}, std::pair{kBravo, "Bravo"}}) {
      add_song(id, title);
    }
    // This name comes back in the first line of each card, "Diredadi · Podium links", and as
    // "device" in app_status.
    ok("device/rename", bj::object{{"name", "Podium links"}});
    ok("song/select", bj::object{{"id", kAlfa}});
  }

  // Saves through the song/edit route, so it also serves as the library edit that must make a
  // waiting ticket stale.
  void add_song(std::string_view id, std::string_view title) {
    morvel_show_core::Song song;
    song.id = std::string(id);
    song.title = std::string(title);
    ok("song/edit", bj::object{{"song", song.to_json()}, {"heads", bj::array()}});
  }
  // Runs a show route that must succeed. A refusal is recorded with its path and gives a null
  // value, and the test goes on, since EXPECT does not stop it.
  bj::value ok(std::string_view path, bj::value body) {
    const Result<bj::value> answer = show_api(*app_, path, std::move(body));
    EXPECT_TRUE(answer.has_value()) << path << ": " << answer.error();
    return answer.has_value() ? *answer : bj::value();
  }
  // Calls the handler directly, without the loopback server or the page command, so the test
  // decides which actor is asking.
  Result<bj::value> tool(std::string_view actor, const bj::value& body) {
    return handle(*app_->duvo->handler, actor, body);
  }
  // Returns only the ticket of the card. If prepare is refused, the failure is recorded and the
  // ticket is empty. Tests that check the card's text call tool() themselves.
  std::string prepare(std::string_view actor, std::string_view tool_name, bj::value input) {
    const Result<bj::value> card = tool(
        actor, bj::object{{"op", "prepare"}, {"tool", tool_name}, {"input", std::move(input)}});
    EXPECT_TRUE(card.has_value()) << card.error();
    return card.has_value() ? std::string(card->at("ticket").as_string()) : std::string();
  }
  // Sends nothing but the ticket: the tool and its input are those given at prepare, so an actor
  // cannot alter a proposal while confirming it.
  Result<bj::value> execute(std::string_view actor, std::string_view ticket) {
    return tool(actor, bj::object{{"op", "execute"}, {"ticket", ticket}});
  }
  // Reads the selected song's id from the app's own state, independently of what the handler
  // answered.
  bj::value current() { return ok("state", nullptr).at("current"); }

  // Declared first and so destroyed last: the folder outlives app_, the fixture's hold on the
  // runtime that works in it.
  const morvel_test_support::TempFolder folder_{"duvo-link"};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", testing_support::kAnyLoopbackPort};
  // The two clocks are moved separately. Seven hours on wall_ are enough for expire() to pause the
  // app, while the ticket age test moves monotonic_ alone.
  morvel_base::clock::ScopedWallClock wall_{std::chrono::system_clock::now()};
  morvel_base::clock::ScopedMonotonicClock monotonic_{std::chrono::steady_clock::now()};
  std::shared_ptr<AppRuntime> app_;
};

// Two cards are held at once here. Preparing the follow card and failing to execute it leaves the
// navigation ticket in place, which shows when that ticket is next refused for its actor and not
// as used.
TEST_F(DuvoLink, PrepareCardsCarryTheirLinesAndWarningsAndExecuteRunsOnce) {
  const bj::value navigation =
      bj::parse(R"({"action": "next", "id": "", "reason": "Bewust verder"})");
  const Result<bj::value> card =
      tool("sorvane:swipe",
           bj::object{{"op", "prepare"}, {"tool", "setlist_navigation"}, {"input", navigation}});
  ASSERT_TRUE(card.has_value()) << card.error();
  // "next" is resolved while preparing: from Alfa it gives Bravo, so the user confirms a named
  // song and not just a direction.
  EXPECT_EQ(card->at("title"), "Nummer kiezen: Bravo");
  EXPECT_EQ(card->at("lines"),
            (bj::array{"Diredadi · Podium links", "Huidig: Alfa", "Nummer kiezen: Bravo"}));
  EXPECT_EQ(card->at("reason"), "Bewust verder");
  EXPECT_EQ(
      card->at("warnings"),
      (bj::array{"Dit bedient de Diredadi-app op dit toestel. Als dit toestel de leider "
                 "is, geeft het de nummerkeuze door.",
                 kCueWarning, "Voorstel vervalt na 45 seconden; geen automatische herhaling."}));
  EXPECT_EQ(card->at("ticket").as_string().size(), 36u);
  // The five fields are title, lines, reason, warnings and ticket. The count makes the test fail
  // if the handler starts giving out another field.
  EXPECT_EQ(card->as_object().size(), 5u);

  const Result<bj::value> follow =
      tool("sorvane:swipe",
           bj::object{{"op", "prepare"},
                      {"tool", "follow_song"},
                      {"input", bj::parse(R"({"enabled": true, "reason": "Volg de leider"})")}});
  ASSERT_TRUE(follow.has_value()) << follow.error();
  EXPECT_EQ(follow->at("title"), "Nummer volgen: true");
  EXPECT_EQ(follow->at("lines"),
            (bj::array{"Diredadi · Podium links", "Huidig: Alfa", "Nummer volgen: true"}));
  EXPECT_EQ(follow->at("reason"), "Volg de leider");
  EXPECT_EQ(follow->at("warnings"),
            (bj::array{"Dit bedient de Diredadi-app op dit toestel. Als dit toestel de leider "
                       "is, geeft het de nummerkeuze door.",
                       "MIDI-uitvoer gaat uit bij het wijzigen van volgen.",
                       "Voorstel vervalt na 45 seconden; geen automatische herhaling."}));
  // Following needs a band link: refused before anything changes.
  EXPECT_EQ(execute("sorvane:swipe", std::string(follow->at("ticket").as_string())).error(),
            "Koppel eerst de bandverbinding");

  // The wrong actor uses the ticket up; the right one then finds it gone.
  const std::string ticket(card->at("ticket").as_string());
  // An execute by another actor is not a harmless miss. The ticket is spent by the attempt, so the
  // actor that prepared it must ask for a new proposal.
  EXPECT_EQ(execute("sorvane:other", ticket).error(),
            "Gebruiker of verbinding gewijzigd; niets uitgevoerd");
  EXPECT_EQ(execute("sorvane:swipe", ticket).error(), kUsed);
  // Still Alfa: neither of the two refused attempts carried out the step to Bravo.
  EXPECT_EQ(current(), bj::value(kAlfa));

  const std::string fresh = prepare("sorvane:swipe", "setlist_navigation", navigation);
  const Result<bj::value> done = execute("sorvane:swipe", fresh);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done,
            (bj::object{{"content", "Uitgevoerd in Diredadi. Niets automatisch herhaald."}}));
  EXPECT_EQ(current(), bj::value(kBravo));
  // Replaying a ticket that succeeded is refused. Without this, a repeated confirmation would send
  // a second "next".
  EXPECT_EQ(execute("sorvane:swipe", fresh).error(), kUsed);

  // A set choice of the whole library runs through the controller.
  const std::string all = prepare("setlist:1", "setlist_navigation",
                                  bj::parse(R"({"action": "set", "id": "", "reason": "Alles"})"));
  // Only the acceptance is checked here, not which song is current afterwards. The actor is the
  // app's own kind, "setlist:1", where the earlier calls came from "sorvane:" actors.
  EXPECT_TRUE(execute("setlist:1", all).has_value());
}

// Pins both sides of the limit. At 44.9 seconds the age is still 44 whole seconds and the ticket
// runs; at exactly 45 it is refused.
TEST_F(DuvoLink, ATicketLivesUnderFortyFiveWholeSeconds) {
  const std::string young = prepare("setlist:1", "sync_now", bj::object{});
  monotonic_.advance(std::chrono::milliseconds(44'900));
  EXPECT_TRUE(execute("setlist:1", young).has_value());
  const std::string old = prepare("setlist:1", "sync_now", bj::object{});
  // The second ticket was prepared after the first advance, so its age is 45 seconds and not 89.9.
  // An expired ticket gets the same sentence as a wrong actor, not kUsed.
  monotonic_.advance(std::chrono::seconds(45));
  EXPECT_EQ(execute("setlist:1", old).error(),
            "Gebruiker of verbinding gewijzigd; niets uitgevoerd");
}

// A ticket is tied to the state it was prepared in. The cases share one runtime and run in order,
// so each starts from what the one before left behind; for that reason a new ticket is prepared
// for each.
TEST_F(DuvoLink, AChangeBetweenPrepareAndExecuteRunsNothing) {
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"library edit", [this] { add_song("6f1c2d3e-0003-4a5b-8c7d-000000000003", "Charlie"); }},
      {"song change",
       [this] {
         // This case shows best that nothing ran: the ticket asks for Alfa and the change selects
         // Bravo, so a ticket that ran would bring Alfa back.
         ok("song/select", bj::object{{"id", kBravo}});
       }},
      {"band link",
       [this] {
         ok("peer/create", bj::object{{"name", "Podium links"}});
       }},
      {"output arming", [this] { ok("output/arm", bj::object{}); }},
      {"idle pause",
       [this] {
         // Pauses and resumes before execute. The app is running again by then, so the refusal
         // comes from the change and not from the pause, which has its own sentence.
         wall_.advance(std::chrono::hours(7));
         // A failing ASSERT leaves only this lambda, not the test. The loop would go on and report
         // the case by its name.
         ASSERT_TRUE(app_->activity->expire());
         ASSERT_TRUE(app_->activity->touch());
       }},
  };
  for (const Case& c : cases) {
    const std::string ticket = prepare(
        "setlist:1", "setlist_navigation",
        bj::parse(R"({"action": "song", "id": ")" + std::string(kAlfa) + R"(", "reason": "r"})"));
    c.change();
    // Read after the change and before execute, so the comparison below sees only what execute
    // did.
    const bj::value changed = current();
    EXPECT_EQ(execute("setlist:1", ticket).error(), kChanged) << c.what;
    EXPECT_EQ(current(), changed) << c.what;
    // The refused ticket is spent too. Putting the state back would not make it usable again.
    EXPECT_EQ(execute("setlist:1", ticket).error(), kUsed) << c.what;
  }
}

// The handler holds at most 32 waiting tickets. A prepare that finds 32 drops them and keeps only
// its own, so the number stays bounded without removing tickets one by one.
TEST_F(DuvoLink, TheThirtyThirdPrepareClearsTheOthers) {
  std::vector<std::string> tickets;
  for (int i = 0; i < 32; ++i) {
    tickets.push_back(prepare("setlist:1", "sync_now", bj::object{}));
  }
  // Executing one makes room, so the next prepare brings the number back to 32 and clears nothing.
  // The one after that is the thirty-third waiting ticket, although it is the thirty-fourth
  // prepared.
  EXPECT_TRUE(execute("setlist:1", tickets.back()).has_value());  // 31 left.
  const std::string thirty_second = prepare("setlist:1", "sync_now", bj::object{});
  const std::string thirty_third = prepare("setlist:1", "sync_now", bj::object{});
  // This ticket was never executed, so kUsed here comes from the clearing. The next check shows
  // that the newest of the old ones went as well.
  EXPECT_EQ(execute("setlist:1", tickets.front()).error(), kUsed);
  EXPECT_EQ(execute("setlist:1", thirty_second).error(), kUsed);
  EXPECT_TRUE(execute("setlist:1", thirty_third).has_value());
}

// Goes through the gates in front of the tools. The actor's prefix and the operation decide
// whether a mixer tool answers at all; only then is the input's shape checked, and after that its
// values.
TEST_F(DuvoLink, ReadsSmallActionsAndTheMixerToolGates) {
  // The soundcheck rows show that order. A "sorvane:" actor or a prepare gets the availability
  // sentence, the right actor with an empty input gets the malformed question, and a complete
  // input with an unknown member gets the missing user.
  struct Case {
    std::string actor;
    std::string body;
    std::string expected;  // The sentence, or "=" followed by the answer's JSON.
  } cases[] = {
      {"x", R"({"op": "read", "tool": "app_status", "input": {"detail": "status"}})",
       "Onbekende Diredadi-leesfunctie"},
      {"x", R"({"op": "small", "tool": "sync_now", "input": {}})",
       "={\"content\":\"" + std::string(kSmallDone) + "\"}"},
      {"x", R"({"op": "small", "tool": "sync_now", "input": {"a": 1}})",
       "Geen toegestane kleine actie"},
      {"x", R"({"op": "small", "tool": "reconnect", "input": {"target": "band"}})",
       "={\"content\":\"" + std::string(kSmallDone) + "\"}"},
      {"x", R"({"op": "small", "tool": "reconnect", "input": {"target": "cloud"}})",
       "={\"content\":\"" + std::string(kSmallDone) + "\"}"},
      {"x", R"({"op": "small", "tool": "reconnect", "input": {"target": "mixer"}})",
       "De mixer opnieuw verbinden kan alleen in de Sorvane-app met Beheerrechten."},
      {"x", R"({"op": "small", "tool": "reconnect", "input": {"target": "band", "b": 1}})",
       "Geen toegestane kleine actie"},
      {"x", R"({"op": "small", "tool": "setlist_navigation", "input": {}})",
       "Geen toegestane kleine actie"},
      {"x", R"({"op": "prepare", "tool": "follow_song", "input": "ja"})", "Ongeldige actie"},
      {"sorvane:x", R"({"op": "read", "tool": "sorvane_soundcheck", "input": {}})",
       "Soundcheckaanwijzingen zijn alleen beschikbaar voor Sorvane op dit toestel"},
      {"sorvane-soundcheck:x", R"({"op": "prepare", "tool": "sorvane_soundcheck", "input": {}})",
       "Soundcheckaanwijzingen zijn alleen beschikbaar voor Sorvane op dit toestel"},
      {"sorvane-soundcheck:x", R"({"op": "read", "tool": "sorvane_soundcheck", "input": {}})",
       "Ongeldige soundcheckstatusvraag"},
      {"sorvane-soundcheck:x",
       R"({"op": "read", "tool": "sorvane_soundcheck", "input": {"member": "telvi", "exchange": null}})",
       "Vaste gebruiker ontbreekt"},
      {"sorvane:x", R"({"op": "read", "tool": "sorvane_member_profile", "input": {}})",
       "Persoonlijke profieluitwisseling is alleen beschikbaar voor de gekoppelde app"},
      {"sorvane-profile:other", R"({"op": "read", "tool": "sorvane_member_profile", "input": {}})",
       "Persoonlijke profieluitwisseling is alleen beschikbaar voor de gekoppelde app"},
      {"sorvane-profile-web:x", R"({"op": "read", "tool": "sorvane_member_profile", "input": {}})",
       "Ongeldige profieluitwisseling"},
      {"sorvane-profile-web:x",
       R"({"op": "read", "tool": "sorvane_member_profile", "input": {"namespace": "", "member": "Telvi", "snapshot": null}})",
       "Profielnamespace ontbreekt"},
      {"sorvane-profile:native",
       R"({"op": "read", "tool": "sorvane_member_profile", "input": {"namespace": "band", "member": "Bob", "snapshot": null}})",
       "Profielgebruiker ontbreekt"},
      {"sorvane-profile:native",
       R"({"op": "read", "tool": "sorvane_member_profile", "input": {"namespace": "band", "member": "Telvi", "snapshot": null}})",
       "Persoonlijke Diredadigebruiker ontbreekt"},
      {"setlist:1", R"({"op": "read", "tool": "sorvane_song_control", "input": {}})",
       "Songbediening is alleen beschikbaar in Sorvane op het leidende toestel"},
      {"sorvane:x", R"({"op": "read", "tool": "sorvane_song_control", "input": {"a": 1}})",
       "Ongeldige songstatusvraag"},
      {"sorvane:x", R"({"op": "small", "tool": "sorvane_song_control", "input": {}})",
       "Geen toegestane kleine actie"},
      {"sorvane:x", R"({"op": "prepare", "tool": "sorvane_song_control", "input": {}})",
       "Alleen het leidende toestel kan hier nummers kiezen"},
  };
  // The "=" keeps the two outcomes apart, so a refusal cannot pass for an expected answer or the
  // other way round.
  for (const Case& c : cases) {
    const Result<bj::value> answer = tool(c.actor, bj::parse(c.body));
    const std::string got =
        answer.has_value() ? "=" + morvel_base::json::canonical_text(*answer) : answer.error();
    EXPECT_EQ(got, c.expected) << c.actor << " " << c.body;
  }
  // Without a suite profile the soundcheck's name test is skipped: the peer link answers.
  const Result<bj::value> soundcheck = tool(
      "sorvane-soundcheck:x",
      bj::parse(
          R"({"op": "read", "tool": "sorvane_soundcheck", "input": {"member": "Telvi", "exchange": null}})"));
  EXPECT_TRUE(soundcheck.has_value()) << soundcheck.error();
  // The same read was refused in the table for its extra "detail" key: app_status takes an empty
  // input only.
  const Result<bj::value> status =
      tool("x", bj::parse(R"({"op": "read", "tool": "app_status", "input": {}})"));
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->at("device"), "Podium links");
  EXPECT_EQ(status->at("current"), bj::value(kAlfa));
  // Reading the song control works on a device that does not lead. It answers with "enabled"
  // false, while preparing a choice was refused in the table.
  const Result<bj::value> view = tool(
      "sorvane:x", bj::parse(R"({"op": "read", "tool": "sorvane_song_control", "input": {}})"));
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->at("enabled"), false);
  EXPECT_EQ(view->at("current"), bj::value(kAlfa));
}

// Reaches the same handler by three ways: the loopback server found through its file, the page
// command, and a direct call. Each is tried before the pause or during it, and the server again
// after resuming.
TEST_F(DuvoLink, TheToolServerAndThePageCommand) {
  const std::filesystem::path file = folder_.path() / "duvo-local.json";
  struct stat status {};
  // lstat looks at the path itself, so a symbolic link would show its own mode and not that of its
  // target.
  ASSERT_EQ(::lstat(file.c_str(), &status), 0);
  // The mask drops the file type bits. What is left must be read and write for the owner alone, as
  // the file is what lets a caller reach the tool server.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const Result<morvel_duvo::local::Endpoint> endpoint = morvel_duvo::local::endpoint_file(file);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  const Result<bj::value> over_the_link = morvel_duvo::local::request_as(
      *endpoint, "sorvane:x", bj::parse(R"({"op": "read", "tool": "app_status", "input": {}})"));
  ASSERT_TRUE(over_the_link.has_value()) << over_the_link.error();
  EXPECT_EQ(over_the_link->at("app"), "Diredadi");

  commands::Commands commands;
  commands.register_states(app_);
  PageHarness page(commands.handler());
  const bj::value read = bj::parse(R"({"op": "read", "tool": "app_status", "input": {}})");
  // The page names a target app and not an actor. "setlist" is this app, so the call ends in its
  // own handler.
  const auto answer = page.call("duvo_tool", bj::object{{"target", "setlist"}, {"body", read}});
  bj::value read_answer;
  ASSERT_TRUE(resolved(answer, &read_answer));
  EXPECT_EQ(read_answer.at("source"), "app_state");
  // The target must match exactly; a display name such as "Sorvane" is not taken for an app.
  EXPECT_EQ(rejection(page.call("duvo_tool", bj::object{{"target", "Sorvane"}, {"body", read}})),
            "Onbekende app");
  EXPECT_EQ(rejection(page.call("duvo_tool",
                                bj::object{{"target", "setlist"}, {"body", {{"op", "ping"}}}})),
            "Ongeldige Duvo-functie");
  // The mixer tools refuse this app's own actor.
  EXPECT_EQ(
      rejection(page.call(
          "duvo_tool",
          bj::object{
              {"target", "setlist"},
              {"body",
               bj::parse(R"({"op": "read", "tool": "sorvane_song_control", "input": {}})")}})),
      "Songbediening is alleen beschikbaar in Sorvane op het leidende toestel");

  // Paused: the page command refuses whatever the target, and the link is withdrawn.
  wall_.advance(std::chrono::hours(7));
  ASSERT_TRUE(app_->activity->expire());
  // While paused both targets get the same sentence, so the pause is tested before the call is
  // passed on to an app.
  for (std::string_view target : {"setlist", "recorder"}) {
    EXPECT_EQ(rejection(page.call("duvo_tool", bj::object{{"target", target}, {"body", read}})),
              "App gepauzeerd");
  }
  // The handler refuses by itself as well, in other words than the page command. Callers that come
  // in past the page command are therefore held too.
  EXPECT_EQ(tool("x", read).error(),
            "De opdracht is vervallen doordat de app pauzeerde of opnieuw werd geopend. Voer de "
            "handeling opnieuw uit.");
  // The file is removed, and later written again, some time after expire() and touch() return, so
  // both are waited for.
  EXPECT_TRUE(morvel_test_support::eventually([&] { return !std::filesystem::exists(file); }));
  ASSERT_TRUE(app_->activity->touch());
  EXPECT_TRUE(morvel_test_support::eventually([&] { return std::filesystem::exists(file); }));
  // Uses the endpoint read before the pause: the server must come back where it was, with what a
  // caller already holds still accepted.
  EXPECT_TRUE(morvel_duvo::local::request_as(*endpoint, "sorvane:x", read).has_value());
}

}  // namespace
}  // namespace morvel_setlist_app_lib::duvo_link
