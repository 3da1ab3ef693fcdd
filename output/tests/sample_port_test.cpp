/*
 * Checks the exchange with the recorder's sample port over real loopback sockets. The first tests
 * send one request through samples::request and look at how it judges the answer: by sender, JSON,
 * protocol and id, and without ever asking again. The later ones drive the sender of the sample
 * source by calling tick() under a clock that moves only when the test advances it, so its timing
 * is exact. Peers listen on ports of their own instead of the fixed one, which is only compared as
 * a constant.
 */
#include "output/src/sample_port.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "output/src/sibling_link.h"
#include "output/tests/loopback_peer.h"
#include "test_support/scoped_env.h"

namespace morvel_output {
namespace {

namespace bj = boost::json;
using morvel_output::testing::LoopbackPeer;
using morvel_output::testing::RecorderStandIn;
using namespace std::chrono_literals;

// Holds the action alone; samples::request adds the protocol and the id.
bj::object status_request() { return bj::object{{"action", "status"}}; }

TEST(SampleRequest, AnswersTheValueOfTheMatchingAnswer) {
  RecorderStandIn recorder(0, [](const bj::object&) {
    return bj::object{{"value", bj::object{{"connected", true}}}};
  });
  ASSERT_EQ(recorder.problem(), "");
  bj::object request = status_request();
  // An id from the caller must not survive: the request goes out with a new UUID, by which its
  // answer is recognised.
  request["id"] = "chosen-by-caller";
  const auto answer = samples::request(recorder.port(), request);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (bj::value(bj::object{{"connected", true}})));
  const auto requests = recorder.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("protocol"), "morvel-usb-sample-1");
  EXPECT_EQ(requests[0].at("action"), "status");
  EXPECT_TRUE(morvel_base::uuid::is_uuid(requests[0].at("id").as_string()));
  EXPECT_NE(requests[0].at("id"), "chosen-by-caller");
}

TEST(SampleRequest, PassesTheRecordersErrorAndReadsAMissingValueAsNull) {
  // With both keys present the error wins and the value is ignored.
  RecorderStandIn refusing(0, [](const bj::object&) {
    return bj::object{{"error", "Geen USB-stick"}, {"value", 1}};
  });
  const auto refused = samples::request(refusing.port(), status_request());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Geen USB-stick");

  RecorderStandIn empty(0, [](const bj::object&) { return bj::object(); });
  const auto answered = samples::request(empty.port(), status_request());
  ASSERT_TRUE(answered.has_value()) << answered.error();
  EXPECT_TRUE(answered->is_null());
}

TEST(SampleRequest, RefusesAnswersOfAnotherRequestOrProtocolAndNeverAsksTwice) {
  struct Case {
    std::string name;
    bj::object answer;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"other id", bj::object{{"id", morvel_base::uuid::new_v4()}}, samples::kOtherRequest},
      {"other protocol", bj::object{{"protocol", "morvel-usb-sample-2"}}, samples::kOtherRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderStandIn recorder(0, [&](const bj::object&) { return c.answer; });
    const auto answer = samples::request(recorder.port(), status_request());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(recorder.requests().size(), 1u);
  }
}

TEST(SampleRequest, RefusesAnAnswerFromAnotherPortOrThatIsNoJson) {
  LoopbackPeer recorder;
  LoopbackPeer stranger;
  std::optional<morvel_base::Result<bj::value>> answer;
  {
    // The request blocks until it is answered, so it runs on its own thread while the test plays
    // the recorder. The jthread joins at the end of the block, also when an ASSERT returns early,
    // so `answer` is read only after it was written.
    std::jthread asking([&] { answer = samples::request(recorder.port(), status_request()); });
    const auto heard = recorder.receive(2s);
    ASSERT_TRUE(heard.has_value());
    const auto parsed = morvel_base::json::parse(heard->text(), 16384);
    ASSERT_TRUE(parsed.has_value());
    // Protocol and id are right, which leaves the sending port as the only reason to refuse.
    bj::object reply{{"protocol", "morvel-usb-sample-1"}, {"id", parsed->at("id")}};
    stranger.send(bj::serialize(reply), heard->from);
  }
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error(), samples::kStrangeSender);
  {
    std::jthread asking([&] { answer = samples::request(recorder.port(), status_request()); });
    const auto heard = recorder.receive(2s);
    ASSERT_TRUE(heard.has_value());
    // Sent from the port that was asked, so the answer gets past the sender check and fails on its
    // text.
    recorder.send("{not json", heard->from);
  }
  EXPECT_EQ(answer->error(), samples::kNotJson);
  EXPECT_TRUE(recorder.quiet());  // Neither request was repeated.
}

TEST(SampleRequest, WithNobodyAnsweringGivesUpAfterItsOneWait) {
  // Bound but never answering. Its socket keeps the datagram, so the single request can still be
  // read after the wait has ended.
  LoopbackPeer silent;
  const auto answer = samples::request(silent.port(), status_request());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), samples::kNoAnswer);
  ASSERT_TRUE(silent.receive(1s).has_value());
  EXPECT_TRUE(silent.quiet());
}

class SampleSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(recorder_.problem(), ""); }
  // The next push as JSON; null when none came.
  bj::value pushed() {
    const auto heard = recorder_.receive(2s);
    if (!heard.has_value()) {
      return nullptr;
    }
    const auto parsed = morvel_base::json::parse(heard->text(), 16384);
    return parsed.has_value() ? *parsed : bj::value("(no json)");
  }

  // Declared before the sender, so the sender never sees the real time. The start of 100 hours is
  // arbitrary; only the steps from it count.
  morvel_base::clock::ScopedMonotonicClock clock_{std::chrono::steady_clock::time_point(100h)};
  LoopbackPeer recorder_;
  recorder_song::SampleSourceSender sender_{recorder_.port()};
};

// Only the name varies, so two calls with the same name give equal choices.
bj::value choice(std::string_view name) {
  return bj::object{{"version", 1},  {"scope", "band"}, {"leader", "a"},
                    {"revision", 3}, {"route", "usb"},  {"name", name}};
}

TEST_F(SampleSourceTest, PushesAChangeAtOnceAndTheSameChoiceOnceASecondWithAFreshId) {
  sender_.tick(choice("Keys"));
  const bj::value first = pushed();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("action"), "source");
  EXPECT_EQ(first.at("protocol"), "morvel-usb-sample-1");
  EXPECT_EQ(first.at("source"), choice("Keys"));
  // Tests the edge of the interval: at 999 ms the same choice is held back, and one millisecond
  // later, at exactly 1000, it goes out again.
  clock_.advance(999ms);
  sender_.tick(choice("Keys"));
  EXPECT_TRUE(recorder_.quiet());
  clock_.advance(1ms);
  sender_.tick(choice("Keys"));
  const bj::value second = pushed();
  ASSERT_TRUE(second.is_object());
  EXPECT_NE(second.at("id"), first.at("id"));
  // No time has passed since the last push, so only the changed name can let this one through.
  sender_.tick(choice("Gitaar"));
  EXPECT_EQ(pushed().at("source"), choice("Gitaar"));
}

TEST_F(SampleSourceTest, NeverPushesARequestOverOneKilobyte) {
  // The name alone is longer than 1024 bytes. The second tick comes two seconds later, to show
  // that the repeat doesn't let it through either.
  sender_.tick(choice(std::string(1100, 'x')));
  clock_.advance(2s);
  sender_.tick(choice(std::string(1100, 'x')));
  EXPECT_TRUE(recorder_.quiet());
}

TEST(SampleSourceEnvironment, HeadlessWithoutItsVariableSwitchesOnlyThePushOff) {
  const morvel_test_support::ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  // The empty optional removes the variable for the length of the test, whatever the surrounding
  // environment holds. The sender's port is then 0, which means no push.
  const morvel_test_support::ScopedEnv port("MORVEL_RECORDER_SAMPLE_PORT", std::nullopt);
  EXPECT_EQ(recorder_song::SampleSourceSender::from_environment().port(), 0);
  EXPECT_EQ(kRecorderSamplePort, 17776);
}

}  // namespace
}  // namespace morvel_output
