// Band support requests and the app-version overview: the refusals and windows on one
// device with an injected monotonic clock, a round trip between two real services whose
// answer comes from a stand-in band-mixer app on the companion link, and bad frames from a
// scripted far end.
#include "peer/src/support.h"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "network/src/companion_link.h"
#include "network/src/diagnostics.h"
#include "peer/tests/far_end.h"
#include "peer/tests/hostile_diagnosis.h"
#include "peer/tests/peer_fixture.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
namespace companion = morvel_network::companion;
using namespace std::chrono_literals;
using morvel_base::clock::ScopedMonotonicClock;
using testing::Device;
using testing::eventually;

bj::value parse(std::string_view text) { return morvel_base::json::parse(text, 1 << 20).value(); }

// Writes the peer straight into the service's state, without a connection. `seen` decides whether
// the device counts as connected. The default id is made anew for each call, so two calls with one
// name give two devices, while a repeated id replaces the earlier peer.
std::string add_peer(Device& device, std::string name, Clock::time_point seen,
                     std::string id = morvel_base::uuid::new_v4()) {
  auto state = device.service()->inner()->state.lock().value();
  Peer peer;
  peer.id = id;
  peer.name = std::move(name);
  // The id is copied and not moved here, since it is still needed as the map key and as the
  // result.
  peer.seen = seen;
  state->peers[id] = std::move(peer);
  return id;
}

// A device in a band, its clock held by `clock`.
struct Band {
  // `device` is declared before `code`, so it is fully built when the band is created on it.
  explicit Band(std::string_view prefix) : device(prefix) {
    code = testing::create_band(device, "Toetsen");
  }
  Device device;
  std::string code;
};

// Builds the diagnosis with the real report function, so the tests feed the same shape of data
// that a device would send.
bj::value report(std::string_view member, std::string_view apps) {
  return morvel_network::diagnostics::report(member, parse(apps), std::nullopt).value();
}

// The clock stands still during the whole test, so the ages given to the peers stay exact, however
// slowly the cases run.
TEST(SupportRequest, RefusesWithTheSentenceOfEachRule) {
  ScopedMonotonicClock clock(std::chrono::steady_clock::now());
  Band band("support-refusals");
  Device& device = band.device;
  const Clock::time_point at = morvel_base::clock::monotonic_now();
  const std::string bas = add_peer(device, "Bas twee", at);
  add_peer(device, "Dubbel", at);
  // Two peers share this name. The id of the second is kept, to show further on that an id still
  // works where the name is ambiguous.
  const std::string dubbel = add_peer(device, "Dubbel", at);
  // Exactly eight seconds of silence already counts as not connected.
  add_peer(device, "Oud", at - 8s);
  // The device itself is put among its peers, so that the name is found and the rule against
  // asking oneself is the one that refuses.
  add_peer(device, "Ik", at, device.id());
  struct Case {
    std::string_view name;
    std::string target;
    std::string member;
    bool management;
    std::string_view sentence;
  };
  // Each row breaks one rule and keeps the others, so the sentence shows which check refused. The
  // name rows also fix that names are matched exactly, with case and inner spaces.
  const Case cases[] = {
      {"no management role", bas, "Telvi", false, "Alleen Beheer kan peerdiagnose aanvragen"},
      {"member of 81 bytes", bas, std::string(81, 'm'), true, "Bandlid ongeldig"},
      {"blank member", bas, "  ", true, "Bandlid ongeldig"},
      {"member with a tab", bas, "Tel\tvi", true, "Bandlid ongeldig"},
      {"empty target", "", "Telvi", true, "Kies een verbonden apparaat"},
      {"unknown name", "Zang", "Telvi", true, "Apparaat niet gevonden"},
      {"name in other case", "bas twee", "Telvi", true, "Apparaat niet gevonden"},
      {"name with inner spaces", "Bas  twee", "Telvi", true, "Apparaat niet gevonden"},
      {"name of two devices", "Dubbel", "Telvi", true,
       "Apparaatnaam dubbel; kies het exacte apparaat"},
      {"seen eight seconds ago", "Oud", "Telvi", true, "Apparaat is niet verbonden"},
      {"this device", "Ik", "Telvi", true, "Kies een ander verbonden apparaat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these refusals may leave a request behind: the first good request below would
    // otherwise run into the rule of one request at a time.
    const Result<bj::value> asked = device.peer().support_request(c.target, c.member, c.management);
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error(), c.sentence);
  }
  // The exact name finds the device; the id of a device with a shared name too.
  const Result<bj::value> first = device.peer().support_request("Bas twee", " Telvi ", true);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->at("state"), "pending");
  EXPECT_EQ(first->at("reused"), false);
  // The shared name was refused as ambiguous, but its id gets past the lookup and is stopped by
  // the request that is still running.
  EXPECT_EQ(device.peer().support_request(dubbel, "Telvi", true).error(),
            "Er loopt al een peerdiagnoseverzoek op dit apparaat");
  // The member was given as " Telvi " and is kept with its spaces. Asking as "Telvi" therefore
  // finds nothing, while the next check with the same spaces does.
  EXPECT_EQ(
      device.peer().support_status("Telvi", true, first->at("request_id").as_string()).error(),
      "Peerdiagnoseverzoek niet gevonden");
  EXPECT_EQ(device.peer()
                .support_status(" Telvi ", true, first->at("request_id").as_string())
                ->at("state"),
            "pending");
  // "x" is no request id, yet the answer is about the role: the role is checked before the request
  // is looked up.
  EXPECT_EQ(device.peer().support_status(" Telvi ", false, "x").error(),
            "Alleen Beheer kan peerdiagnose bekijken");

  // This device has no band and does not know "Bas" either. The sentence about the paused
  // connection shows that the band is checked before the target.
  Device unlinked("support-unlinked");
  EXPECT_EQ(unlinked.peer().support_request("Bas", "Telvi", true).error(),
            "Bandverbinding is gepauzeerd");
}

// Time moves only through clock.advance(), so the test walks through more than an hour at once.
// Counted from the first request, it expires at 300 s, nine more are made between 300 s and 2,708
// s, the limit is met at 3,009 s and the first is forgotten at 3,900 s.
TEST(SupportRequest, ReusesExpiresAndCountsPerHour) {
  ScopedMonotonicClock clock(std::chrono::steady_clock::now());
  Band band("support-windows");
  Device& device = band.device;
  // Each jump of the clock is far longer than the eight seconds after which a peer counts as gone,
  // so the peer has to be marked as seen again before the next request.
  const auto keep_seen = [&](const std::string& id) {
    device.service()->inner()->state.lock().value()->peers[id].seen =
        morvel_base::clock::monotonic_now();
  };
  const std::string bas = add_peer(device, "Bas", morvel_base::clock::monotonic_now());
  const std::string first =
      std::string(device.peer().support_request(bas, "Telvi", true)->at("request_id").as_string());
  // A request lives 300 s, and at exactly that age it has expired.
  clock.advance(300s);
  keep_seen(bas);
  // Expired unanswered, it comes back for the same member within the hour.
  const Result<bj::value> again = device.peer().support_request(bas, "Telvi", true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->at("request_id"), bj::value(first));
  EXPECT_EQ(again->at("state"), "expired");
  EXPECT_EQ(again->at("reused"), true);
  EXPECT_EQ(again->at("diagnosis"), nullptr);
  // Other members make new requests, one at a time, at most ten an hour.
  for (int i = 1; i < 10; ++i) {
    // Lid1 can ask at once, because the expired request of Telvi no longer counts as running.
    const Result<bj::value> made =
        device.peer().support_request(bas, "Lid" + std::to_string(i), true);
    ASSERT_TRUE(made.has_value()) << i << ": " << made.error();
    EXPECT_EQ(made->at("reused"), false);
    // One second more than the lifetime, so that the request just made has expired before the next
    // member asks.
    clock.advance(301s);
    keep_seen(bas);
  }
  // The first request and Lid1 to Lid9 make ten, the oldest 3,009 s old and so still within the
  // hour. The repeated question of Telvi did not count, or Lid9 would have been refused already.
  EXPECT_EQ(device.peer().support_request(bas, "Lid10", true).error(),
            "Maximum van tien peerdiagnoseverzoeken per uur bereikt");
  // 3,900 s after it was made, a request is forgotten.
  clock.advance(3900s - 300s - 9 * 301s);
  // 300 s and 9 times 301 s had gone by, 3,009 s in all, so the last jump was 891 s and lands on
  // 3,900 s exactly.
  EXPECT_EQ(device.peer().support_status("Telvi", true, first).error(),
            "Peerdiagnoseverzoek niet gevonden");
  // With nothing asked of this device the answer is an empty list and not an error.
  EXPECT_EQ(device.peer().support_pending().value(), parse(R"({"requests":[]})"));
}

TEST(SupportRequest, TravelsToTheOtherDeviceAndBringsItsAnswer) {
  const morvel_test_support::TempFolder sorvane("support-sorvane");
  // The variable must point at the folder before the query below looks for the app there. The
  // folder is declared first, so it is removed after the variable and the server are gone.
  const morvel_test_support::ScopedEnv data("SORVANE_NATIVE_DATA", sorvane.path().string());
  // The band-mixer app's stand-in: its diagnostics answer names an outdated version and logs a
  // secret.
  const bj::value sorvane_status = parse(
      R"({"app":"sorvane","version":"1.2.9","latest_version":"1.2.10","platform":"mac",)"
      R"("available":true,"duvo":{"role":"beheer"},"logs":["wachtwoord: hemel123 opgeslagen"]})");
  // The query callback holds sorvane_status by reference, which works because that value is
  // declared before the server and so outlives it. The two other callbacks just report success.
  auto server = companion::Server::start_with_query(
      sorvane.path(), companion::App::sorvane, [] { return Result<void>(); },
      [] { return Result<void>(); },
      [&](companion::Query) { return Result<bj::value>(sorvane_status); });
  ASSERT_TRUE(server.has_value()) << server.error();

  Device leader("support-a");
  Device member("support-b");
  const std::string code = testing::create_band(leader, "Toetsen");
  testing::join_band(member, "Bas", code, leader);
  // The request below is refused for a device that is not connected, so the leader must first see
  // the member online.
  ASSERT_TRUE(eventually([&] {
    return leader.status().at("peers").as_array().size() == 1 &&
           leader.status().at("peers").at(0).at("online") == true;
  }));
  const Result<bj::value> asked = leader.peer().support_request(member.id(), "Telvi", true);
  ASSERT_TRUE(asked.has_value()) << asked.error();
  const std::string id(asked->at("request_id").as_string());

  // A Result needs a value or an error from the start; this empty error is overwritten on the
  // first try. It is declared outside the lambda so that the last answer can be examined
  // afterwards.
  Result<bj::value> waiting = morvel_base::Error("");
  ASSERT_TRUE(eventually([&] {
    // A sync is asked for on each try, so the test need not wait for the next regular one.
    leader.peer().request_sync();
    waiting = member.peer().support_pending();
    return waiting.has_value() && waiting->at("requests").as_array().size() == 1;
  }));
  EXPECT_EQ(waiting->at("requests").at(0).at("request_id"), bj::value(id));
  EXPECT_EQ(waiting->at("requests").at(0).at("member"), "Telvi");

  const Result<bj::value> raw =
      companion::query(companion::App::sorvane, companion::Query::diagnostics());
  ASSERT_TRUE(raw.has_value()) << raw.error();
  // The first app is up to date and the second is not. Their order matters: the log check below
  // reads the app at index 1.
  bj::array apps{parse(R"({"app":"diredadi","version":"0.9.56","latest_version":"0.9.56"})"), *raw};
  const bj::value diagnosis =
      morvel_network::diagnostics::report("Telvi", apps, std::nullopt).value();
  const Result<bj::value> answered = member.peer().support_answer(id, diagnosis);
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_EQ(answered->at("state"), "answered");
  // A request can be answered once. This late decline (no diagnosis) is refused and leaves the
  // first answer in place, which the leader receives below.
  EXPECT_EQ(member.peer().support_answer(id, std::nullopt).error(),
            "Diagnoseverzoek verlopen of al beantwoord");

  Result<bj::value> state = morvel_base::Error("");
  ASSERT_TRUE(eventually([&] {
    // Now the member asks for the sync, since it is the one holding news.
    member.peer().request_sync();
    state = leader.peer().support_status("Telvi", true, id);
    return state.has_value() && state->at("state") == "answered";
  }));
  const bj::value& logs = state->at("diagnosis").at("apps").at(1).at("logs");
  // The label and the secret, "wachtwoord: hemel123", are replaced together by one mark, and the
  // harmless rest of the line stays readable.
  EXPECT_EQ(logs, parse(R"(["[weggefilterd] opgeslagen"])"));
  const Result<bj::value> overview = leader.peer().support_overview(true);
  ASSERT_TRUE(overview.has_value()) << overview.error();
  // 1.2.9 is behind 1.2.10 when the parts are compared as numbers; compared as text it would seem
  // newer. The first app has equal versions and is not listed, and the only peer has answered, so
  // none is unknown.
  EXPECT_EQ(*overview, parse(R"({"outdated":[{"app":"sorvane","member":"Telvi",)"
                             R"("version":"1.2.9"}],"unknown_count":0})"));
  EXPECT_EQ(leader.peer().support_overview(false).error(),
            "Alleen Beheer kan het diagnoseoverzicht bekijken");
}

// Each case goes out as raw text, because the frames must reach the device without passing the
// checks of the sending side.
TEST(SupportExchange, ABadFrameEndsTheSessionWithItsSentence) {
  struct Case {
    std::string_view name;
    std::string frame;
  };
  // The first case uses this text twice, so both requests also carry the same id.
  const std::string request = R"({"id":")" + morvel_base::uuid::new_v4() +
                              R"(","kind":"app_status","requester_peer":"a",)"
                              R"("requester_member":"Telvi","target_peer":"b"})";
  // In the last case the filler alone is 17,408 bytes, so the JSON around it pushes the frame over
  // the limit.
  const Case cases[] = {
      {"two requests",
       R"({"protocol":1,"requests":[)" + request + "," + request + R"(],"replies":[]})"},
      {"protocol 2", R"({"protocol":2,"requests":[],"replies":[]})"},
      {"over 17,408 bytes",
       R"({"protocol":1,"requests":[],"replies":[],"x":")" + std::string(17'408, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new band and device; an error left by the case before would otherwise
    // satisfy the check.
    Band band("support-far");
    testing::FarEnd far = testing::before_support(band.device, band.code);
    ASSERT_TRUE(far.wire.send_text(c.frame).has_value());
    // The device reads the frame in its own time, so its status is polled.
    EXPECT_TRUE(eventually([&] {
      return band.device.status().at("error") == "Peerdiagnosebericht ongeldig of te groot";
    }));
  }
}

// One support step with a far end of the id `far_id`: sends `frame` and answers the device's
// frame once the device has ended the session (and so taken `frame` in).
support::Frame support_session(Band& band, const std::string& far_id, const support::Frame& frame) {
  // before_support() runs the session up to the support step, so the next thing the device expects
  // is this frame.
  testing::FarEnd far = testing::before_support(band.device, band.code, far_id);
  // The frame has to pass checked_frame() to be sent at all. Its check lets an unfit diagnosis
  // through, which is how such a reply can reach the device.
  EXPECT_TRUE(far.wire.send_text(support::checked_frame(frame).value()).has_value());
  const auto theirs = far.wire.read<support::Frame>();
  EXPECT_TRUE(theirs.has_value());
  EXPECT_FALSE(far.wire.read_text().has_value());  // The device closed the connection.
  // An empty frame on failure lets the caller go on to its own checks and fail there, without
  // reading an absent value.
  return theirs.has_value() ? *theirs : support::Frame{};
}

// Both rounds take the same steps with the same reply and differ in one jump of the clock, so a
// different outcome can come only from the reply's age.
TEST(SupportExchange, TakesOnlyAValidTimelyReply) {
  const bj::value diagnosis = report("Harlo", R"([{"app":"recorder","version":"1.0.0"}])");
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "late reply" : "timely reply");
    ScopedMonotonicClock clock(std::chrono::steady_clock::now());
    Band band("support-reply");
    const std::string far_id = morvel_base::uuid::new_v4();
    // Without this session support_request() would not find far_id among the peers.
    support_session(band, far_id, {});  // The far end is now a known, connected device.
    const std::string id(
        band.device.peer().support_request(far_id, "Telvi", true)->at("request_id").as_string());
    const auto state = [&] {
      return band.device.peer().support_status("Telvi", true, id)->at("state");
    };
    // A reply whose diagnosis fails the checks is ignored; the request travels meanwhile.
    support::Reply reply{id, band.device.id(), far_id, parse(R"({"protocol":"x"})")};
    const support::Frame sent = support_session(band, far_id, {1, {}, {reply}});
    // Stops the test before the lines below index an empty list.
    ASSERT_EQ(sent.requests.size(), 1u);
    EXPECT_EQ(sent.requests[0].id, id);
    EXPECT_EQ(sent.requests[0].requester_peer, band.device.id());
    EXPECT_EQ(sent.requests[0].target_peer, far_id);
    EXPECT_EQ(state(), "pending");
    if (late) {
      // The request has left by now, so just its answer is late: 300 s is the age at which a
      // request expires.
      clock.advance(300s);
    }
    reply.diagnosis = diagnosis;
    // This reply is valid in both rounds. In the late one it may not turn an expired request into
    // an answered one.
    support_session(band, far_id, {1, {}, {reply}});
    EXPECT_EQ(state(), late ? "expired" : "answered");
    // A reply without a diagnosis is a decline.
    reply.diagnosis.reset();  // A later decline changes nothing.
    support_session(band, far_id, {1, {}, {reply}});
    EXPECT_EQ(state(), late ? "expired" : "answered");
  }
}

TEST(SupportExchange, TakesAFullSizeReplyBuiltAgainstTheRedaction) {
  // Its texts once cost the redaction a third of a second; it is read whole, not given up
  // by the engine's limits.
  const bj::value diagnosis = testing::hostile_diagnosis();
  // Guards the fixture itself: were it over the size limit, the reply could be refused for its
  // size and the test would prove nothing about the redaction.
  ASSERT_LE(morvel_base::json::canonical_text(diagnosis).size(),
            morvel_network::diagnostics::kMaxReportBytes);
  Band band("support-hostile");
  const std::string far_id = morvel_base::uuid::new_v4();
  support_session(band, far_id, {});
  const std::string id(
      band.device.peer().support_request(far_id, "Telvi", true)->at("request_id").as_string());
  // A reply to no request of this device changes nothing; the one to its request is taken.
  const support::Reply stray{morvel_base::uuid::new_v4(), band.device.id(), far_id, diagnosis};
  support_session(band, far_id, {1, {}, {stray}});
  EXPECT_EQ(band.device.peer().support_status("Telvi", true, id)->at("state"), "pending");
  // The stray reply may not add a record of its own; the one record is the request made above. The
  // lock is given back at the end of this statement.
  EXPECT_EQ(band.device.service()->inner()->state.lock().value()->support.records.size(), 1u);
  support_session(band, far_id, {1, {}, {{id, band.device.id(), far_id, diagnosis}}});
  const bj::value status = band.device.peer().support_status("Telvi", true, id).value();
  EXPECT_EQ(status.at("state"), "answered");
  // Refers into `status`, which therefore has to stay alive during the loop.
  const bj::array& kept = status.at("diagnosis").at("apps").at(0).at("logs").as_array();
  ASSERT_EQ(kept.size(), 6u);
  for (const bj::value& line : kept) {
    // Counts Unicode characters and not bytes, so the length holds for text outside ASCII as well.
    EXPECT_EQ(morvel_base::text::scalar_count(line.as_string()), 300u);
  }
}

// Puts an answered own request for the device `target` into the store, answered at `at`.
void answered(Device& device, const std::string& target, Clock::time_point at,
              const bj::value& diagnosis, std::string id = morvel_base::uuid::new_v4()) {
  // Goes around support_request() and its rules, so a test can hold several answers at once and
  // give them times in the past.
  auto state = device.service()->inner()->state.lock().value();
  support::Record held;
  // The device itself is the requester, which makes this one of its own requests.
  held.request = {id, "app_status", device.id(), "Telvi", target};
  held.created = at;
  held.answered_at = at;
  held.diagnosis = diagnosis;
  held.state = "answered";
  // The key is the id that also stands in the request, and an id used before would replace its
  // record.
  state->support.records[id] = std::move(held);
}

// Each peer stands for one reason to be listed or left out. The frozen clock keeps the ages of 8 s
// and 301 s exact.
TEST(SupportOverview, ListsOutdatedAppsOfConnectedDevices) {
  ScopedMonotonicClock clock(std::chrono::steady_clock::now());
  Device device("support-overview");
  const Clock::time_point at = morvel_base::clock::monotonic_now();
  // A device without band or peers gets an empty overview, not the refusal that a request would
  // give.
  EXPECT_EQ(device.peer().support_overview(true).value(),
            parse(R"({"outdated":[],"unknown_count":0})"));
  const std::string harlo = add_peer(device, "Toetsen", at);
  const std::string varnel = add_peer(device, "Drums", at);
  const std::string stranger = add_peer(device, "Gast", at);
  // Eight seconds of silence makes this device not connected, so its outdated app stays out of the
  // list.
  const std::string away = add_peer(device, "Weg", at - 8s);
  add_peer(device, "Stil", at);  // Never answered: unknown.
  const std::string late = add_peer(device, "Laat", at);
  // This answer and the next come from the same device at the same moment. The one with the id
  // ending in 2 wins, so 1.2.8 is listed and 1.2.9 is not.
  answered(device, harlo, at,
           report("Harlo", R"([{"app":"diredadi","version":"1.2.9","latest_version":"1.2.10"},)"
                           R"({"app":"sorvane","version":"1.10.0","latest_version":"1.9.9"},)"
                           R"({"app":"recorder","version":"01.2.3","latest_version":"1.2.4"}])"),
           "00000000-0000-4000-8000-000000000001");
  answered(device, harlo, at,
           report("Harlo", R"([{"app":"diredadi","version":"1.2.8","latest_version":"1.2.10"}])"),
           "00000000-0000-4000-8000-000000000002");
  // Nothing to list here: the first app has equal versions, and "1.2" lacks a third number, so it
  // cannot be compared with 1.3.0.
  answered(device, varnel, at,
           report("Varnel", R"([{"app":"sorvane","version":"2.0.0","latest_version":"2.0.0"},)"
                            R"({"app":"recorder","version":"1.2","latest_version":"1.3.0"}])"));
  // Connected, freshly answered and behind its latest version, yet absent from the expected list:
  // an outdated app alone is not enough.
  answered(
      device, stranger, at,
      report("Bezoeker", R"([{"app":"diredadi","version":"1.0.0","latest_version":"2.0.0"}])"));
  answered(device, away, at,
           report("Ravik", R"([{"app":"diredadi","version":"1.0.0","latest_version":"2.0.0"}])"));
  // One second past the 300 s window, so this answer is too old to be listed.
  answered(device, late, at - 301s,
           report("Telvi", R"([{"app":"diredadi","version":"1.0.0","latest_version":"2.0.0"}])"));
  // One entry is left, the app of Harlo, although four other answers also hold outdated or
  // unreadable versions.
  EXPECT_EQ(device.peer().support_overview(true).value(),
            parse(R"({"outdated":[{"app":"diredadi","member":"Harlo","version":"1.2.8"}],)"
                  R"("unknown_count":2})"));
}

TEST(SupportOverview, ReadsOnlyPlainVersions) {
  struct Case {
    std::string_view text;
    std::optional<support::Version> version;
  };
  // A version is three dotted numbers without leading zeros, prefix or suffix; a single 0 is
  // allowed. The last row starts with 2 to the power 64, one more than 64 bits can hold, and must
  // give no version instead of wrapping round to 0.0.0.
  const Case cases[] = {
      {"1.2.10", support::Version{1, 2, 10}},
      {"0.0.0", support::Version{0, 0, 0}},
      {"01.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(support::semver(bj::value(c.text)), c.version);
  }
  // A JSON number is not a version, whatever its value.
  EXPECT_EQ(support::semver(bj::value(1)), std::nullopt);
  // The parts are compared as numbers: 9 is below 10, while as text "9" would come after "1".
  EXPECT_LT(*support::semver(bj::value("1.2.9")), *support::semver(bj::value("1.2.10")));
}

}  // namespace
}  // namespace morvel_peer
