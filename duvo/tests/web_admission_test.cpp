// The relay's admission: the link rules, validate(), the busy rules and the turn limits, one
// table; and the thread "duvo-web" closing each admitted request with "end".
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "duvo/src/lib.h"
#include "duvo/src/web.h"
#include "test_support/assistant_service.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_duvo::web {
namespace {

namespace bj = boost::json;
using morvel_test_support::AssistantService;
using morvel_test_support::Cue;
using morvel_test_support::eventually;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::Scheme;
using morvel_test_support::ScopedEnv;
using morvel_test_support::Serving;
using morvel_test_support::sse;
using morvel_test_support::TempFolder;

// Records the names of the events a relay sends, so a test can wait for the closing "end". The
// relay calls it from its own thread while the test reads, hence the lock around the list and the
// atomic flag.
class SharedSink final : public Sink {
 public:
  // Drops the data, since admission is judged by names alone, and returns true so that the relay
  // goes on sending.
  bool event(std::string_view name, bj::value data) override {
    const std::lock_guard lock(mutex_);
    names_.emplace_back(name);
    (void)data;
    return true;
  }
  bool cancelled() const override { return cancelled_.load(); }
  bool ended() const {
    const std::lock_guard lock(mutex_);
    // The emptiness test must come first: back() on an empty vector is undefined, and a test may
    // ask before the first event.
    return !names_.empty() && names_.back() == "end";
  }
  // Returns a copy made under the lock, so the caller can inspect it while the relay's thread
  // keeps adding.
  std::vector<std::string> names() const {
    const std::lock_guard lock(mutex_);
    return names_;
  }
  // Set by a test before it starts a request, to have the relay find it cancelled already.
  std::atomic<bool> cancelled_{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

class DuvoAdmission : public ::testing::Test {
 protected:
  DuvoAdmission()
      : stand_in_(folder_.path(), Scheme::Http, Serving::Concurrent),
        duvo_(stand_in_),
        origin_("http://127.0.0.1:" + std::to_string(stand_in_.port())),
        headless_("MORVEL_SHOW_HEADLESS", std::string("1")),
        dev_(kDevOriginVariable, origin_) {}
  // The relays' maintenance threads talk to the stand-in: they end before it does, as the
  // application's quit ends them, and not on their own after the test while the program exits.
  ~DuvoAdmission() override {
    for (const std::shared_ptr<Relay>& relay : relays_) {
      relay->stop_maintenance();
    }
  }

  // Makes a relay for one service and keeps it in relays_, so the destructor can stop it. The
  // target callback captures the fixture and must not be called after the fixture is gone.
  std::shared_ptr<Relay> relay_of(std::string service) {
    auto relay = Relay::create(folder_.path(), std::move(service), [this]() -> Result<Target> {
      return Target{origin_, "t", "Desktop"};
    });
    EXPECT_TRUE(relay.has_value());
    relays_.push_back(*relay);
    return *relay;
  }

  // Fills in the claims directly, so a test can combine any service, member and write right.
  // Issuer and id are the same by default, which makes all such requests count as one client.
  static Request request(std::string service, std::optional<std::string> member, bool writable,
                         std::string path, bj::value body, std::string id = "link-1") {
    Request made;
    made.claims.service = std::move(service);
    made.claims.member = std::move(member);
    made.claims.writable = writable;
    made.claims.issuer = "uitgever";
    made.claims.id = std::move(id);
    made.claims.expires = 4'000'000'000;
    made.path = std::move(path);
    made.body = std::move(body);
    return made;
  }

  // Returns the reason for refusing a request, or an empty string if it was admitted. Admitted
  // does not mean finished: the work goes on in another thread, so a test that needs its outcome
  // passes its own sink and waits for "end".
  std::string refusal(const std::shared_ptr<Relay>& relay, Request made,
                      std::shared_ptr<SharedSink> sink = std::make_shared<SharedSink>()) {
    const Result<void> started = Relay::start(relay, std::move(made), sink);
    return started.has_value() ? std::string() : started.error();
  }

  TempFolder folder_{"duvo-admission"};
  HttpsStandIn stand_in_;
  AssistantService duvo_;
  const std::string origin_;
  const ScopedEnv headless_;
  const ScopedEnv dev_;
  std::vector<std::shared_ptr<Relay>> relays_;
};

TEST_F(DuvoAdmission, LinkRulesAndValidation) {
  const auto setlist = relay_of("setlist");
  // The two quotes that JSON puts around this text make the serialised body longer than its
  // 300,000 characters.
  const std::string big(300'000, 'x');
  bj::array results;
  for (int i = 0; i < 21; ++i) {
    results.push_back(bj::object{{"tool_use_id", "a"}, {"content", ""}});
  }
  struct Case {
    std::string name;
    Request made;
    std::string refusal;
  };
  const std::string mix_member = "Harlo";
  std::vector<Case> cases;
  // The first four rows are about the link. Their bodies are acceptable as such, so the refusal
  // comes from the service, the member or the missing member.
  cases.push_back({"mix link on setlist",
                   request("mix", mix_member, true, "duvo/status", bj::object()),
                   "Deze Duvo-koppeling hoort bij een andere app."});
  cases.push_back({"member on setlist",
                   request("setlist", mix_member, true, "duvo/status", bj::object()),
                   "Deze Duvo-koppeling hoort bij een andere app."});
  cases.push_back({"help from a setlist link",
                   request("setlist", std::nullopt, true, "duvo/help-prepare",
                           bj::object{{"tool_use_id", "a"}}),
                   "Een hulpvraag hoort bij een persoonlijke Sorvane-webkoppeling."});
  // This link is writable and still refused, because it names no member; the mix relay below shows
  // the reverse, a member without the right to write.
  cases.push_back({"evening from a setlist link",
                   request("setlist", std::nullopt, true, "duvo/evening", bj::object()),
                   "Deze webkoppeling kan de eigen bandagenda niet invullen. Gebruik een "
                   "persoonlijke, schrijfbare Sorvane-koppeling."});
  // The path "duvo/open" takes no data, yet the refusal is about size and not about unexpected
  // data as in the row "open with data". The size is thus checked first.
  cases.push_back({"300,001 bytes",
                   request("setlist", std::nullopt, false, "duvo/open", bj::value(big)),
                   "Te veel gegevens in \u00e9\u00e9n keer."});
  cases.push_back({"8,001 characters",
                   request("setlist", std::nullopt, false, "duvo/turn",
                           bj::object{{"message", std::string(8001, 'a')}}),
                   "Je bericht is leeg of te lang."});
  cases.push_back(
      {"only white space",
       request("setlist", std::nullopt, false, "duvo/turn", bj::object{{"message", " \n\t"}}),
       "Je bericht is leeg of te lang."});
  cases.push_back({"context language",
                   request("setlist", std::nullopt, false, "duvo/turn",
                           bj::object{{"message", "Hoi"}, {"context", {{"language", "nl"}}}}),
                   "Ongeldige Duvo-context."});
  cases.push_back({"context with a tab",
                   request("setlist", std::nullopt, false, "duvo/turn",
                           bj::object{{"message", "Hoi"}, {"context", {{"screen", "a\tb"}}}}),
                   "Ongeldige Duvo-context."});
  cases.push_back(
      {"21 tool results",
       request("setlist", std::nullopt, false, "duvo/turn", bj::object{{"tool_results", results}}),
       "Ongeldige Duvo-actieresultaten."});
  // A stop is requested with true, which BusyRulesAndTurnLimits shows being admitted. The value
  // false is no way to say "do not stop" but an invalid turn.
  cases.push_back(
      {"stop false",
       request("setlist", std::nullopt, false, "duvo/turn", bj::object{{"stop", false}}),
       "Ongeldige Duvo-beurt."});
  cases.push_back({"open with data",
                   request("setlist", std::nullopt, false, "duvo/open", bj::object{{"x", 1}}),
                   "Deze Duvo-aanvraag verwacht geen gegevens."});
  cases.push_back({"unknown path",
                   request("setlist", std::nullopt, false, "duvo/memory", bj::object()),
                   "Deze Duvo-webfunctie is niet toegestaan."});
  for (Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The request is moved out of its row, which is why the table and the loop variable are not
    // const. All rows share one relay; a refused request takes no place, so the order of the rows
    // does not matter.
    EXPECT_EQ(refusal(setlist, std::move(row.made)), row.refusal);
  }
  // Exactly 8,000 characters pass.
  EXPECT_TRUE(validate("duvo/turn", bj::object{{"message", std::string(8000, 'a')}}).has_value());
  // Called directly because the relay above would never get this far: a setlist link is refused
  // for this path by the link rules first.
  EXPECT_EQ(validate("duvo/evening", bj::object{{"x", 1}}).error(),
            "Geen extra gegevens toegestaan");

  // A band-mixer relay: the roster only, in its own case; help read-only, agenda writable only.
  const auto mix = relay_of("mix");
  // The capital is the one difference from the member "Harlo", who is accepted for help below, so
  // names are compared exactly.
  EXPECT_EQ(refusal(mix, request("mix", std::string("harlo"), true, "duvo/status", bj::object())),
            "Deze Duvo-koppeling hoort bij een andere app.");
  EXPECT_EQ(refusal(mix, request("mix", std::string("Harlo"), false, "duvo/agenda-execute",
                                 bj::object{{"ticket", "0f8fad5b-d9cb-469f-a165-70867728950e"}})),
            "Deze webkoppeling kan de eigen bandagenda niet invullen. Gebruik een persoonlijke, "
            "schrijfbare Sorvane-koppeling.");
  // The same member with the same read-only link as in the refusal above, now for help, which does
  // not need the right to write.
  const auto help = std::make_shared<SharedSink>();
  EXPECT_EQ(refusal(mix,
                    request("mix", std::string("Harlo"), false, "duvo/help-prepare",
                            bj::object{{"tool_use_id", "abc"}}),
                    help),
            "");
  EXPECT_TRUE(eventually([&] { return help->ended(); }));

  // A suspended relay refuses even a plain status request from a correct link.
  setlist->suspend(true);
  EXPECT_EQ(refusal(setlist, request("setlist", std::nullopt, false, "duvo/status", bj::object())),
            "App gepauzeerd; open de app opnieuw");
}

TEST_F(DuvoAdmission, BusyRulesAndTurnLimits) {
  const auto relay = relay_of("setlist");
  const auto open = std::make_shared<SharedSink>();
  ASSERT_EQ(
      refusal(relay, request("setlist", std::nullopt, false, "duvo/open", bj::object()), open), "");
  // The first request must be over before the turn starts, or the turn would be refused because
  // its own client is still busy.
  ASSERT_TRUE(eventually([&] { return open->ended(); }));

  // A turn that waits for its cues holds the client's one place.
  duvo_.script_turn({sse("done", R"({"role":"member"})")}, Cue::EachPiece);
  const auto turn = std::make_shared<SharedSink>();
  ASSERT_EQ(
      refusal(relay,
              request("setlist", std::nullopt, false, "duvo/turn", bj::object{{"message", "Hoi"}}),
              turn),
      "");
  // Both requests carry the link id "link-1", so they belong to one client, whose place the turn
  // still holds.
  EXPECT_EQ(refusal(relay, request("setlist", std::nullopt, false, "duvo/open", bj::object())),
            "Duvo is nog bezig met je vorige vraag.");
  // The view is exempt from the client's place, but counts toward the three.
  const auto other = std::make_shared<SharedSink>();
  {
    // The block ends the lock before the next request, since the relay needs the same state to
    // admit it.
    auto state = relay->state().lock();
    ASSERT_TRUE(state.has_value());
    (*state)->cleaning = true;  // A deletion pass takes one place.
  }
  // The held turn and the deletion pass make two, so this view is the third and just fits.
  ASSERT_EQ(
      refusal(relay, request("setlist", std::nullopt, false, "duvo/view", bj::object()), other),
      "");
  // The view must be done before the count is raised by hand, so that what remains is known: the
  // turn, the deletion pass and one extra request, three in all.
  EXPECT_TRUE(eventually([&] { return other->ended(); }));
  {
    auto state = relay->state().lock();
    (*state)->running += 1;  // One more request, as if a third link's were running.
  }
  // The client's own turn is still running too, but the answer speaks of the device being busy,
  // not of the client's previous question.
  EXPECT_EQ(refusal(relay, request("setlist", std::nullopt, false, "duvo/status", bj::object())),
            "Duvo is even druk via dit bandtoestel. Probeer het zo opnieuw.");
  {
    // Takes back both changes made by hand; otherwise the count would not return to 0 at the end
    // of the test.
    auto state = relay->state().lock();
    (*state)->running -= 1;
    (*state)->cleaning = false;
  }
  duvo_.cue();
  ASSERT_TRUE(eventually([&] { return turn->ended(); }))
      << turn->names().size() << " " << (turn->names().empty() ? "" : turn->names().back());

  // 30 message turns this hour: the 31st is refused; stop, retry and tool results pass and
  // are not counted.
  const std::uint64_t now = morvel_browser_bridge::grants::now();
  // The same issuer and id that request() fills in, so the history written here is the one the
  // next requests are counted against.
  const std::string key = client_key("uitgever", "link-1");
  {
    auto state = relay->state().lock();
    auto& history = (*state)->history[key];
    // Replaces the history, including the turn sent above. With 29 recent turns there is room for
    // one more; the entry of 90,000 seconds ago is older than the 86,400 of a day and must not use
    // up that room.
    history.assign(29, now - 10);
    history.push_front(now - 90'000);  // A day old: dropped.
  }
  // The message comes last on purpose. If one of the three before it were counted, the history
  // would already be at 30 and "de dertigste" would be refused.
  for (const bj::value& body :
       {bj::value{{"stop", true}}, bj::value{{"retry", true}},
        bj::value{{"tool_results", bj::array{bj::object{{"tool_use_id", "a"}, {"content", "x"}}}}},
        bj::value{{"message", "de dertigste"}}}) {
    const auto sink = std::make_shared<SharedSink>();
    ASSERT_EQ(refusal(relay, request("setlist", std::nullopt, false, "duvo/turn", body), sink), "")
        << body;
    // The next request of this client follows at once and must be admitted, so the place has to be
    // free by the time "end" arrives.
    ASSERT_TRUE(eventually([&] { return sink->ended(); }));
  }
  EXPECT_EQ(refusal(relay, request("setlist", std::nullopt, false, "duvo/turn",
                                   bj::object{{"message", "de eenendertigste"}})),
            "Je hebt Duvo nu veel gevraagd. Probeer het later opnieuw of vraag het aan Beheer.");
  auto state = relay->state().lock();
  // The old entry is gone and neither the three exempt turns nor the refused one was added: 29 + 1
  // = 30.
  EXPECT_EQ((*state)->history[key].size(), 30u);
  EXPECT_EQ((*state)->running, 0u);
  EXPECT_TRUE((*state)->running_clients.empty());
}

// Cancelling does not refuse a request: it is admitted and takes its place, and then the thread
// finds it cancelled. What is checked is that the place is given back, as a lost one would keep
// the client busy for good.
TEST_F(DuvoAdmission, CancelledBeforeItRunsReleasesWithoutEvents) {
  const auto relay = relay_of("setlist");
  const auto sink = std::make_shared<SharedSink>();
  sink->cancelled_ = true;
  ASSERT_EQ(
      refusal(relay, request("setlist", std::nullopt, false, "duvo/open", bj::object()), sink), "");
  // No "end" is sent in this case, so waiting for ended() would never succeed; the relay's own
  // state is watched instead. Each try takes the lock anew and drops it, so the relay's thread can
  // get in between.
  EXPECT_TRUE(eventually([&] {
    auto state = relay->state().lock();
    return (*state)->running == 0 && (*state)->running_clients.empty();
  }));
  EXPECT_TRUE(sink->names().empty());
}

}  // namespace
}  // namespace morvel_duvo::web
