// The relay's dispatch against the assistant's stand-in as the developer's origin, with a sink
// that records what a browser would receive.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "duvo/src/lib.h"
#include "duvo/src/web.h"
#include "test_support/assistant_service.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_duvo::web {
namespace {

namespace bj = boost::json;
using morvel_test_support::AssistantService;
using morvel_test_support::http_answer;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::Scheme;
using morvel_test_support::ScopedEnv;
using morvel_test_support::Serving;
using morvel_test_support::sse;
using morvel_test_support::TempFolder;

using Events = std::vector<std::pair<std::string, bj::value>>;

// Keeps events in arrival order, so a test can compare the whole sequence a browser would get. The
// answers are constant: event takes everything and cancelled stays false, so no run here is cut
// short from the browser's side.
class RecordingSink final : public Sink {
 public:
  bool event(std::string_view name, bj::value data) override {
    events.emplace_back(std::string(name), std::move(data));
    return true;
  }
  bool cancelled() const override { return false; }
  Events events;
};

class DuvoRelayRun : public ::testing::Test {
 protected:
  DuvoRelayRun()
      : stand_in_(folder_.path(), Scheme::Http, Serving::Concurrent),
        duvo_(stand_in_),
        origin_("http://127.0.0.1:" + std::to_string(stand_in_.port())),
        headless_("MORVEL_SHOW_HEADLESS", std::string("1")),
        dev_(kDevOriginVariable, origin_),
        target_{origin_, "t", "Desktop"},
        key_(client_key("uitgever", "link-1")) {
    // The provider captures this and hands out a copy of target_, so the relay must not outlive
    // the fixture.
    auto made =
        Relay::create(folder_.path(), "setlist", [this]() -> Result<Target> { return target_; });
    EXPECT_TRUE(made.has_value());
    relay_ = *made;
    // Several tests read requests().back(); a background deletion could otherwise end up there.
    relay_->suspend(true);  // No maintenance passes in between.
  }

  // The events and the returned error value (null for none) of one request.
  std::pair<Events, bj::value> request(std::string path, bj::value body = bj::object()) {
    Request browser;
    // Issuer and id are the pair key_ was derived from, so the claims and the key name one link.
    browser.claims.issuer = "uitgever";
    browser.claims.id = "link-1";
    // The wall clock is real in this fixture, so the grant must end well after today:
    // 4,000,000,000 seconds falls in 2096.
    browser.claims.expires = 4'000'000'000;
    browser.name = "Gitaar van Harlo";
    browser.path = std::move(path);
    browser.body = std::move(body);
    RecordingSink sink;
    auto outcome = relay_->run(key_, target_, browser, sink);
    // Index 1 of the outcome holds the error object of a refused request; otherwise the second
    // value is null, and tests check is_null() for success. An error during a turn arrives as a
    // "failed" event instead.
    return {std::move(sink.events),
            outcome.index() == 1 ? bj::value(std::get<1>(outcome)) : bj::value(nullptr)};
  }

  // The id sits in the first event of an open. Without events the answer is an empty string, so a
  // failed open shows up as a failed expectation and not as a read past the end.
  std::string opened_id() {
    auto [events, failure] = request("duvo/open");
    EXPECT_TRUE(failure.is_null()) << failure;
    return events.empty() ? std::string() : std::string(events[0].second.at("id").as_string());
  }

  TempFolder folder_{"duvo-run"};
  HttpsStandIn stand_in_;
  AssistantService duvo_;
  const std::string origin_;
  const ScopedEnv headless_;
  const ScopedEnv dev_;
  Target target_;
  const std::string key_;
  std::shared_ptr<Relay> relay_;
};

TEST_F(DuvoRelayRun, StatusCarriesViaAndAnUnfitServiceIsRefused) {
  auto [events, failure] = request("duvo/status");
  ASSERT_TRUE(failure.is_null());
  // "via" is the target's last field. Comparing the whole list also proves that a status gives one
  // event with no further fields.
  const Events expected{
      {"result", bj::parse(R"({"ready":true,"role":"member",)"
                           R"("knowledge_version":3,"max_rounds":8,"via":"Desktop"})")}};
  EXPECT_EQ(events, expected);
  // The answer claims to be ready but names channel "app". The relay does not pass that claim on:
  // the browser reads ready as false, and an open is refused before any event.
  duvo_.set_status(R"({"channel":"app","role":"member","ready":true})");
  auto [unfit, none] = request("duvo/status");
  EXPECT_EQ(unfit.at(0).second.at("ready"), false);
  auto [refused, error_value] = request("duvo/open");
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(error_value.at("error"),
            "De Duvo-server ondersteunt deze webkoppeling nog niet. Laat Harlo de server "
            "bijwerken.");
}

TEST_F(DuvoRelayRun, OpenCreatesOnceAndReplacesAGoneConversation) {
  auto [first, failure] = request("duvo/open");
  ASSERT_TRUE(failure.is_null()) << failure;
  EXPECT_EQ(first.at(0).second.at("created"), true);
  const std::string id(first.at(0).second.at("id").as_string());
  const auto created = stand_in_.requests();
  // The creation is the last request of an open, and its web_name is the name from the browser's
  // request.
  EXPECT_EQ(bj::parse(created.back().body),
            bj::parse(R"({"channel":"web","app":"diredadi","web_name":"Gitaar van Harlo"})"));
  // The record stored by the first open is used again: same id, created false.
  auto [second, none] = request("duvo/open");
  EXPECT_EQ(second.at(0).second.at("created"), false);
  EXPECT_EQ(second.at(0).second.at("id"), bj::value(id));
  // Closed, then gone with 410: each time a new conversation.
  duvo_.close_conversation(id);
  auto [replaced, none2] = request("duvo/open");
  EXPECT_EQ(replaced.at(0).second.at("created"), true);
  const std::string next(replaced.at(0).second.at("id").as_string());
  EXPECT_NE(next, id);
  duvo_.fail_next("GET", "/conversations/", http_answer("410 Gone", R"({"error":"weg"})"));
  auto [again, none3] = request("duvo/open");
  EXPECT_EQ(again.at(0).second.at("created"), true);
  EXPECT_NE(again.at(0).second.at("id"), bj::value(next));
}

TEST_F(DuvoRelayRun, ConversationInAnotherRoleIsDeleted) {
  duvo_.set_role("admin");
  auto [events, failure] = request("duvo/open");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(failure.at("error"), "Duvo-rol klopt niet; gestopt.");
  // The maintenance is suspended, so this DELETE comes from the open itself.
  EXPECT_EQ(stand_in_.requests().back().method, "DELETE");
  EXPECT_EQ(duvo_.deleted().size(), 1u);
  // No record stayed behind after the refusal, so a turn finds nothing to continue and answers
  // with expired set.
  auto [turn, missing] = request("duvo/turn", bj::object{{"message", "Hoi"}});
  EXPECT_EQ(missing, bj::parse(R"({"error":"Open eerst een Duvo-gesprek.","expired":true})"));
}

TEST_F(DuvoRelayRun, TurnMergesTextAndCarriesTheAppContext) {
  // Time stands still during the turn, so elapsed time plays no part in how the text pieces are
  // grouped.
  const morvel_base::clock::ScopedMonotonicClock still{
      std::chrono::steady_clock::time_point(std::chrono::hours(1))};
  const std::string id = opened_id();
  // The keep-alive comment in the stream is what becomes the "wait" event below; a turn without
  // one gives no "wait".
  std::vector<std::string> pieces{": keep-alive\n\n",
                                  sse("start", R"({"role":"member","tool_calls":[]})")};
  const std::string delta(100, 'x');
  for (int i = 0; i < 10; ++i) {
    pieces.push_back(sse("text", R"({"delta":")" + delta + R"("})"));
  }
  // This event has no counterpart in the expected list: the relay drops it.
  pieces.push_back(sse("message", "{}"));
  pieces.push_back(sse("done", R"({"role":"member"})"));
  duvo_.script_turn(pieces);
  auto [events, failure] = request("duvo/turn", bj::object{{"message", "Hoi"}});
  ASSERT_TRUE(failure.is_null()) << failure;
  // Ten deltas of 100 characters come out as one text event of 1000, sent ahead of "done".
  const Events expected{{"wait", bj::object()},
                        {"start", bj::parse(R"({"role":"member","tool_calls":[]})")},
                        {"text", bj::object{{"delta", std::string(1000, 'x')}}},
                        {"done", bj::parse(R"({"role":"member"})")}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(bj::parse(stand_in_.requests().back().body),
            bj::parse(R"({"message":"Hoi","context":{"app":"Diredadi-web"}})"));
  EXPECT_EQ(stand_in_.requests().back().target,
            "/api/bandapp/v1/assistant/conversations/" + id + "/turn");
}

TEST_F(DuvoRelayRun, ForbiddenToolStopsTheTurnAndForgets) {
  (void)opened_id();
  // The role is right here, so the tool's name alone stops the turn. The start event that carries
  // it does not reach the browser.
  duvo_.script_turn({sse("start", R"({"role":"member","tool_calls":[{"name":"switch_user"}]})"),
                     sse("done", R"({"role":"member"})")});
  auto [events, failure] = request("duvo/turn", bj::object{{"message", "Hoi"}});
  const Events expected{{"failed", bj::object{{"error", "Duvo-rol klopt niet; gestopt."}}}};
  EXPECT_EQ(events, expected);
  // The last request tells the service to stop; the forgotten conversation's own deletion waits
  // for the suspended maintenance.
  EXPECT_EQ(stand_in_.requests().back().body, R"({"stop":true})");
  auto [gone, missing] = request("duvo/view");
  EXPECT_EQ(missing.at("error"), "Open eerst een Duvo-gesprek.");
}

TEST_F(DuvoRelayRun, StreamWithoutDoneFails) {
  (void)opened_id();
  // The stream ends after half a text. Only the last event is checked, since text may come before
  // the failure.
  duvo_.script_turn({sse("text", R"({"delta":"half"})")});
  auto [events, failure] = request("duvo/turn", bj::object{{"message", "Hoi"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            (std::pair<std::string, bj::value>{
                "failed", bj::object{{"error",
                                      "Antwoord van Duvo onderbroken. Druk op OPNIEUW; er "
                                      "wordt niets dubbel verstuurd."}}}));
}

TEST(DuvoSafeError, KeepsOnlyWhatABrowserMaySee) {
  const bj::value value{
      {"error", std::string(500, 'e')}, {"status", 404}, {"url", "http://x"}, {"retry", true}};
  // The text is cut from 500 to 300 characters and url is dropped, while retry and status stay.
  // Object comparison ignores the order of the keys.
  EXPECT_EQ(safe_error(value),
            (bj::object{{"error", std::string(300, 'e')}, {"retry", true}, {"status", 404}}));
  // An error that is no string is replaced by a general sentence.
  EXPECT_EQ(safe_error(bj::value{{"error", 5}}), (bj::object{{"error", "Duvo niet bereikbaar"}}));
}

}  // namespace
}  // namespace morvel_duvo::web
