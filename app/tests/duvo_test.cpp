// The page's assistant commands through the command handler, as the page calls them, against
// the assistant's stand-in as the developer's origin: the target's refusals, one JSON call,
// and a turn's events on the channel closed by "end" or "failed".
#include "app/src/duvo.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app_runtime.h"
#include "app/src/commands.h"
#include "app/tests/page_harness.h"
#include "base/src/clock.h"
#include "duvo/src/lib.h"
#include "test_support/assistant_service.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::duvo {
namespace {

namespace bj = boost::json;
using morvel_test_support::AssistantService;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::Scheme;
using morvel_test_support::ScopedEnv;
using morvel_test_support::Serving;
using morvel_test_support::TempFolder;
using testing_support::PageHarness;
using testing_support::rejection;
using testing_support::resolved;

// The shared answer when there is no usable target: no developer origin, one that is not accepted,
// or a run that is not headless.
constexpr std::string_view kOnlineLibrary =
    "Duvo gebruikt de online apparaatcode. Koppel eerst de online bibliotheek (Instellingen "
    "\u2192 Online bibliotheek).";

class DuvoCommands : public ::testing::Test {
 protected:
  DuvoCommands()
      : stand_in_(folder_.path(), Scheme::Http, Serving::Concurrent),
        duvo_(stand_in_),
        origin_("http://127.0.0.1:" + std::to_string(stand_in_.port())),
        app_(std::make_shared<AppRuntime>()),
        page_(commands_.handler()) {
    app_->data_dir = folder_.path();
    commands_.register_states(app_);
  }

  // A turn call with a channel, as the page sends it; its id.
  std::uint64_t send_turn(std::string_view conversation) {
    // Builds the raw message by hand: the first turn has id 1001, the next 1002, and the same
    // number is returned for page_.answer(). The conversation is pasted into the JSON unescaped,
    // so it must not hold quotes or backslashes.
    const std::string message = std::to_string(++turn_id_ + 1000) +
                                R"( {"command":"duvo_turn","args":{"conversation":")" +
                                std::string(conversation) +
                                R"(","body":{"message":"Hoi"},"onEvent":{"__morvelChannel":7}}})";
    page_.send_raw(message);
    return turn_id_ + 1000;
  }

  // The channel's messages, in order.
  std::vector<bj::value> messages() {
    // Takes channel messages only and leaves out the answers to commands. It does not separate
    // turns, so the list holds those of the whole test so far.
    std::vector<bj::value> found;
    for (const bridge::Delivery& delivery : page_.deliveries()) {
      if (delivery.kind == bridge::Delivery::Kind::Message) {
        found.push_back(delivery.value);
      }
    }
    return found;
  }

  TempFolder folder_{"duvo-commands"};
  HttpsStandIn stand_in_;
  AssistantService duvo_;
  const std::string origin_;
  std::shared_ptr<AppRuntime> app_;
  commands::Commands commands_;
  PageHarness page_;
  std::uint64_t turn_id_ = 0;
};

// A refused target rejects the command itself and leaves the channel silent, for a turn as well as
// for a single call. That differs from a turn that fails later, which reports on the channel.
TEST_F(DuvoCommands, TargetRefusalsAnswerBothCommandsWithoutChannelMessages) {
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", std::string("1"));
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> token;
    std::string refusal;
  };
  // An origin without a token is named as such, since the developer's set-up is half done. An
  // origin that is not accepted counts as none, even with a token, and gives the same sentence as
  // an unset one.
  const Case cases[] = {
      {origin_, std::nullopt, "Testbackend ingesteld maar MORVEL_DUVO_DEV_TOKEN ontbreekt"},
      {"http://app.morvel.nl:8080", std::string("t"), std::string(kOnlineLibrary)},
      {std::nullopt, std::string("t"), std::string(kOnlineLibrary)},
  };
  for (const Case& row : cases) {
    const ScopedEnv origin(morvel_duvo::kDevOriginVariable, row.origin);
    const ScopedEnv token(morvel_duvo::kDevTokenVariable, row.token);
    EXPECT_EQ(rejection(page_.call("duvo_api", bj::parse(R"({"method":"GET","path":""})"))),
              row.refusal);
    EXPECT_EQ(rejection(page_.answer(send_turn("0f8fad5b-d9cb-469f-a165-70867728950e"))),
              row.refusal);
  }
  // The idle pause refuses first.
  morvel_base::clock::ScopedMonotonicClock monotonic{
      std::chrono::steady_clock::time_point(std::chrono::hours(100))};
  // Created after the clock is fixed, so the idle time counts from that moment and exactly six
  // hours are enough for expire().
  app_->activity = activity::Activity::create([](bool) {});
  monotonic.advance(std::chrono::hours(6));
  ASSERT_TRUE(app_->activity->expire());
  // Origin and token are both usable here, so the pause is the only thing left to refuse the
  // calls.
  const ScopedEnv origin(morvel_duvo::kDevOriginVariable, origin_);
  const ScopedEnv token(morvel_duvo::kDevTokenVariable, std::string("t"));
  EXPECT_EQ(rejection(page_.call("duvo_api", bj::parse(R"({"method":"GET","path":""})"))),
            "App gepauzeerd na zes uur; open de app opnieuw");
  EXPECT_EQ(rejection(page_.answer(send_turn("0f8fad5b-d9cb-469f-a165-70867728950e"))),
            "App gepauzeerd na zes uur; open de app opnieuw");
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(stand_in_.requests().empty());
}

// The token is unset too, yet the answer is not the one about a missing token. Outside a headless
// run the origin is passed over before its token is looked at.
TEST_F(DuvoCommands, DeveloperOriginActsOnlyInAHeadlessRun) {
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", std::nullopt);
  const ScopedEnv origin(morvel_duvo::kDevOriginVariable, origin_);
  const ScopedEnv token(morvel_duvo::kDevTokenVariable, std::nullopt);
  EXPECT_EQ(rejection(page_.call("duvo_api", bj::parse(R"({"method":"GET","path":""})"))),
            kOnlineLibrary);
  EXPECT_TRUE(stand_in_.requests().empty());
}

TEST_F(DuvoCommands, ApiAndTurnReachTheDeveloperOrigin) {
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", std::string("1"));
  const ScopedEnv origin(morvel_duvo::kDevOriginVariable, origin_);
  const ScopedEnv token(morvel_duvo::kDevTokenVariable, std::string("ontwikkel"));
  bj::value status;
  ASSERT_TRUE(resolved(
      page_.call("duvo_api", bj::parse(R"({"method":"GET","path":"","body":null})")), &status));
  EXPECT_EQ(status.at("channel"), "web");
  // Refused within the app: the request count below stays at the one made by the status call.
  EXPECT_EQ(rejection(page_.call("duvo_api", bj::parse(R"({"method":"PUT","path":"/memory"})"))),
            "Deze Duvo-aanvraag is niet toegestaan");
  EXPECT_EQ(stand_in_.requests().size(), 1u);

  const std::string id = duvo_.add_conversation("member");
  duvo_.script_turn({morvel_test_support::sse("text", R"({"delta":"a"})"),
                     morvel_test_support::sse("text", R"({"delta":"b"})"),
                     morvel_test_support::sse("done", "{}")});
  bj::value answer;
  ASSERT_TRUE(resolved(page_.answer(send_turn(id)), &answer));
  // The command resolves with null; what the assistant said comes over the channel alone.
  EXPECT_TRUE(answer.is_null());
  // Three scripted events give four messages. The app adds "end" after the assistant's own "done",
  // and it carries no data.
  const std::vector<bj::value> expected{bj::parse(R"({"event":"text","data":{"delta":"a"}})"),
                                        bj::parse(R"({"event":"text","data":{"delta":"b"}})"),
                                        bj::parse(R"({"event":"done","data":{}})"),
                                        bj::parse(R"({"event":"end"})")};
  EXPECT_EQ(messages(), expected);
  // The last request is the turn, so this shows that the developer's token goes out with it as a
  // bearer token.
  EXPECT_EQ(stand_in_.requests().back().authorization, "Bearer ontwikkel");
}

// The target is accepted here, so the command resolves and the bad conversation is reported on the
// channel. "failed" closes the turn by itself: no "end" follows it, and no request is made.
TEST_F(DuvoCommands, MalformedConversationOnlyFails) {
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", std::string("1"));
  const ScopedEnv origin(morvel_duvo::kDevOriginVariable, origin_);
  const ScopedEnv token(morvel_duvo::kDevTokenVariable, std::string(""));
  bj::value answer;
  ASSERT_TRUE(resolved(page_.answer(send_turn("nee")), &answer));
  EXPECT_TRUE(answer.is_null());
  const std::vector<bj::value> expected{
      bj::parse(R"({"event":"failed","data":{"error":"Onbekend gesprek"}})")};
  EXPECT_EQ(messages(), expected);
  EXPECT_TRUE(stand_in_.requests().empty());
}

}  // namespace
}  // namespace morvel_setlist_app_lib::duvo
