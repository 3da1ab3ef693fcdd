// The soundcheck relay: the checks of the local input, the relay view, and a status travelling
// between two real services on loopback with an injected monotonic clock.
#include "peer/src/soundcheck.h"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "peer/src/member_exchange.h"
#include "peer/tests/far_end.h"
#include "peer/tests/peer_fixture.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::Device;
using testing::eventually;

// Drives soundcheck_exchange on test devices: one call posts the caller's own record and answers a
// view with that record under "local" and the other devices' records under "peers". The helpers
// build JSON as text, so that a case can hold exactly the bytes or number form it needs, and
// input() wraps a status and an ack into the posted value. The first two tests stay on one device,
// the third syncs a status between two, and the last one plays the other side of the wire by hand
// to send frames that break the rules.
constexpr std::string_view kRun = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Takes only well-formed JSON, since the result is unwrapped without a check; the refusals under
// test concern the content, not the syntax.
bj::value parse(std::string_view text) { return morvel_base::json::parse(text, 1 << 20).value(); }

// `extra` lands just before the closing brace, so it must bring its own leading comma, as in
// ,"colour":1.
std::string status_text(std::string_view extra = "") {
  return std::string(R"({"v":1,"run":")") + std::string(kRun) +
         R"(","rev":3,"active":true,"live_writes":false)" + std::string(extra) + "}";
}

// A status whose compact JSON is exactly `bytes` long, padded in its "message".
std::string status_of_size(std::size_t bytes) {
  // The base already counts the empty message, 107 bytes in all, so 4096 asks for 3989 times 'x'.
  // A size below 107 would wrap the unsigned subtraction.
  const std::string base = status_text(R"(,"message":"")");
  return status_text(R"(,"message":")" + std::string(bytes - base.size(), 'x') + "\"");
}

// Both arguments are JSON text inserted as it stands: a string needs its own quotes, and the
// default ack is the JSON null, not a missing key.
bj::value input(std::string_view status, std::string_view ack = "null") {
  return parse(std::string(R"({"protocol":1,"status":)") + std::string(status) + R"(,"ack":)" +
               std::string(ack) + "}");
}

TEST(SoundcheckInput, RefusesWhatBreaksTheRules) {
  struct Case {
    std::string_view name;
    bj::value input;
    std::string member;
    std::string_view sentence;
  };
  // Each letter takes more than one byte in UTF-8, so this name is far over 64 bytes. It is
  // accepted below and refused with one "e" more, which shows that the limit counts characters.
  const std::string accented64 = [] {
    std::string out;
    for (int i = 0; i < 64; ++i) {
      out += "é";
    }
    return out;
  }();
  // Most cases break a single rule in otherwise valid input, so the expected sentence points to
  // the check that refused it. The long text is no object either, yet gets the size sentence: size
  // is judged before shape. 1.0 parses as a double, so it is refused although it equals 1.
  const Case cases[] = {
      {"status of 4097 bytes", input(status_of_size(4097)), "Telvi", "Soundcheckstatus te groot"},
      {"a text of 5000 characters", input("\"" + std::string(5000, 'a') + "\""), "Telvi",
       "Soundcheckstatus te groot"},
      {"an unknown key", input(status_text(R"(,"colour":1)")), "Telvi",
       "Soundcheckstatus ongeldig"},
      {"v as 1.0",
       input(R"({"v":1.0,"run":")" + std::string(kRun) +
             R"(","rev":3,"active":true,"live_writes":false})"),
       "Telvi", "Soundcheckstatus ongeldig"},
      {"live writes on",
       input(R"({"v":1,"run":")" + std::string(kRun) +
             R"(","rev":3,"active":true,"live_writes":true})"),
       "Telvi", "Soundcheckstatus ongeldig"},
      {"without active",
       input(R"({"v":1,"run":")" + std::string(kRun) + R"(","rev":3,"live_writes":false})"),
       "Telvi", "Soundcheckstatus ongeldig"},
      {"ack without a uuid", input("null", R"({"run":"x","rev":1})"), "Telvi",
       "Soundcheckbevestiging ongeldig"},
      {"without the ack key", parse(R"({"protocol":1,"status":null})"), "Telvi",
       "Soundcheckuitwisseling ongeldig"},
      {"null input", bj::value(), "Telvi", "Soundcheckuitwisseling ongeldig"},
      {"protocol 2", parse(R"({"protocol":2,"status":null,"ack":null})"), "Telvi",
       "Soundcheckprotocol onbekend"},
      {"member of 65 characters", input("null"), accented64 + "e", "Sorvane-gebruiker ongeldig"},
      {"blank member", input("null"), "   ", "Sorvane-gebruiker ongeldig"},
  };
  // One device serves all the cases, so the look at its state after the loop covers every refusal
  // at once.
  Device device("soundcheck-input");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> view = device.peer().soundcheck_exchange(c.input, c.member);
    // Ends the test here on an accepted input, because error() may only be asked of a failed
    // result.
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), c.sentence);
  }
  // Nothing refused became the local record.
  EXPECT_FALSE(device.service()->inner()->state.lock().value()->soundcheck.has_value());
  // The largest accepted values together: 4096 bytes and 64 characters, each one below a refused
  // case.
  EXPECT_TRUE(device.peer().soundcheck_exchange(input(status_of_size(4096)), accented64));
  // A null status with a null ack is valid as long as both keys are there.
  EXPECT_TRUE(device.peer().soundcheck_exchange(input("null"), "Telvi"));
}

TEST(SoundcheckRelay, AnswersTheViewWithAscendingKeys) {
  Device device("soundcheck-view");
  // With time held still between the post and the answer, seen_ms is exactly 0 and the whole text
  // can be compared.
  const morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::now());
  const Result<bj::value> posted = device.peer().soundcheck_exchange(
      input(status_text(R"(,"mode":"line")"), R"({"run":")" + std::string(kRun) + R"(","rev":2})"),
      "Telvi");
  ASSERT_TRUE(posted.has_value()) << posted.error();
  // Compared as text because equality of JSON objects ignores the order of keys. The status was
  // posted as v, run, rev and so on, and comes back sorted, nested objects included.
  EXPECT_EQ(morvel_base::json::record_text(*posted),
            R"({"coordinator_peerid":")" + device.id() + R"(","local":{"ack":{"run":")" +
                std::string(kRun) + R"(","rev":2},"coordinator_peerid":")" + device.id() +
                R"(","member":"Telvi","online":true,"seen_ms":0,"soundcheck":{"active":true,)"
                R"("live_writes":false,"mode":"line","rev":3,"run":")" +
                std::string(kRun) + R"(","v":1}},"peers":[],"protocol":1})");
  // A call without input leaves a record without status and ack.
  const Result<bj::value> bare = device.peer().soundcheck_exchange(std::nullopt, "Telvi");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->at("local").at("soundcheck"), nullptr);
  EXPECT_EQ(bare->at("local").at("ack"), nullptr);
}

TEST(SoundcheckRelay, AStatusReachesTheOtherDeviceAndAgesOut) {
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::now());
  Device leader("soundcheck-a");
  Device member("soundcheck-b");
  const std::string code = testing::create_band(leader, "Toetsen");
  testing::join_band(member, "Bas", code, leader);
  ASSERT_TRUE(leader.peer().soundcheck_exchange(input(status_text()), "Telvi").has_value());
  member.peer().request_sync();
  leader.peer().request_sync();
  // A placeholder failure, replaced on each poll; it lets the last view outlive the lambda.
  Result<bj::value> view = morvel_base::Error("");
  ASSERT_TRUE(eventually([&] {
    view = member.peer().soundcheck_exchange(std::nullopt, "Ravik");
    return view.has_value() && view->at("peers").as_array().size() == 1;
  }));
  // Refers into `view`, which must not be assigned again while `seen` is in use; the later
  // exchanges therefore use their own temporary results.
  const bj::value& seen = view->at("peers").at(0);
  EXPECT_EQ(seen.at("peerid"), bj::value(leader.id()));
  EXPECT_EQ(seen.at("coordinator_peerid"), bj::value(leader.id()));
  EXPECT_EQ(seen.at("member"), "Telvi");
  EXPECT_EQ(seen.at("soundcheck").at("run"), bj::value(kRun));
  // The injected clock makes the age exact without waiting: at 5 s the status is still shown, and
  // one second later, at 6 s, it is gone.
  clock.advance(5s);
  EXPECT_EQ(member.peer().soundcheck_exchange(std::nullopt, "Ravik")->at("peers").as_array().size(),
            1u);
  clock.advance(1s);
  EXPECT_TRUE(
      member.peer().soundcheck_exchange(std::nullopt, "Ravik")->at("peers").as_array().empty());
  // A call without input replaces the posted status.
  EXPECT_EQ(leader.peer().soundcheck_exchange(std::nullopt, "Telvi")->at("local").at("soundcheck"),
            nullptr);
}

TEST(SoundcheckRelay, IgnoresAFrameThatFailsItsChecks) {
  Device device("soundcheck-far");
  const std::string code = testing::create_band(device, "Toetsen");
  struct Case {
    std::string_view name;
    std::string frame;  // "@" stands for the far end's own id.
  };
  const Case cases[] = {
      {"status without member",
       R"({"protocol":1,"coordinator_peerid":"@","member":null,"status":)" + status_text() +
           R"(,"ack":null})"},
      {"another coordinator", R"({"protocol":1,"coordinator_peerid":")" +
                                  morvel_base::uuid::new_v4() +
                                  R"(","member":"Telvi","status":null,"ack":null})"},
      {"status too large", R"({"protocol":1,"coordinator_peerid":"@","member":"Telvi","status":)" +
                               status_of_size(5000) + R"(,"ack":null})"},
      {"unknown key", R"({"protocol":1,"coordinator_peerid":"@","member":"Telvi","x":1})"},
      {"without coordinator", R"({"protocol":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a session of its own, brought up to the point where the soundcheck frames are
    // exchanged.
    testing::FarEnd far = testing::before_soundcheck(device, code);
    // The device writes first in this step, so its frame has to be taken off the wire before the
    // far end answers.
    ASSERT_TRUE(far.wire.read<soundcheck::RemoteFrame>().has_value());
    std::string frame = c.frame;
    // The search includes the quotes, so three characters are replaced and the quotes put back
    // around the id. Frames without the mark go out unchanged.
    if (const std::size_t at = frame.find("\"@\""); at != std::string::npos) {
      frame.replace(at, 3, "\"" + far.hello.id + "\"");
    }
    // Sent as raw text, since a typed frame could not carry an unknown key or leave out the
    // coordinator.
    ASSERT_TRUE(far.wire.send_text(frame).has_value());
    // The step succeeded: the member-profile step comes next, the far end writing first.
    ASSERT_TRUE(far.wire
                    .send(member_profiles::DigestFrame{
                        1, far.hello.id, member_profiles::digest(R"({"protocol":1,"entries":[]})")})
                    .has_value());
    // The device's digest shows that it has moved past the refused frame, so the state read next
    // is not looked at too early.
    ASSERT_TRUE(far.wire.read<member_profiles::DigestFrame>().has_value());
    const auto state = device.service()->inner()->state.lock().value();
    const auto peer = state->peers.find(far.hello.id);
    // Guards the dereference below and shows that the peer itself is known, so that a missing
    // soundcheck means the frame was ignored.
    ASSERT_NE(peer, state->peers.end());
    EXPECT_FALSE(peer->second.soundcheck.has_value());
  }
}

}  // namespace
}  // namespace morvel_peer
