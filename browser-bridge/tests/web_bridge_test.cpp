// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the bridge's headers bring Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "browser-bridge/src/web_bridge.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.h"
#include "base/src/files.h"
#include "browser-bridge/src/stream.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "test_support/eventually.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;
using morvel_base::Result;
using testing::run;
using testing::TestPki;

constexpr std::string_view kOrigin = "https://app.morvel.nl";

// The application's side: answers every call with what it was asked, and counts them.
class EchoHandler : public Handler {
 public:
  std::optional<Asset> local_asset(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> features() const override { return {"library"}; }
  // A turn of three events from a thread of its own, as the assistant relay answers.
  Result<void> duvo(std::shared_ptr<stream::DuvoRequest> request,
                    std::shared_ptr<stream::DuvoSink> sink) override {
    turns.emplace_back([request, sink] {
      sink->event("start", bj::object{{"name", request->name}});
      sink->event("text", request->body);
      sink->event("end", nullptr);
    });
    return {};
  }
  std::vector<std::jthread> turns;
  void duvo_grants(std::string_view, const std::vector<std::string>&) override {}
  void duvo_revoke(std::string_view, std::string_view) override {}
  void duvo_pause(bool) override {}
  std::string name() const override { return "Test"; }
  std::optional<Provisioning> provisioning() const override { return std::nullopt; }
  // The library's change key; "touch" changes it.
  std::optional<std::string> watch_key() const override { return std::to_string(key.load()); }
  Result<bj::value> member_profile(const grants::Claims&, const local_access::LocalAccess&,
                                   const bj::value&) override {
    return bj::value();
  }
  Result<bj::value> member_profile_lan(const grants::Claims&,
                                       const std::optional<local_access::LocalAccess>&,
                                       const bj::value&) override {
    return bj::value();
  }
  Result<bj::value> call(const grants::Claims&, std::string_view path, bj::value body,
                         const std::optional<std::string>&) override {
    ++calls;
    if (path == "touch") {
      ++key;
    }
    if (path == "huge") {
      return bj::value(std::string(7'340'032, 'x'));
    }
    return bj::value({{"path", path}, {"body", std::move(body)}});
  }
  std::atomic<int> calls{0};
  std::atomic<int> key{0};
};

class WebBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.identity = testing::installed_bridge(pki_, "setlist");
    Revocation revocation{"0a4e5a49-54a6-4c35-8a46-cfd1c3a1f1a1", config.identity.id, 1, "sig",
                          "cert", "inter"};
    config.revoked.push_back(revocation);
    ASSERT_TRUE(save(path(), config).has_value());
    ASSERT_TRUE(morvel_base::files::write_atomically(folder_.path() / "root.pem",
                                                     pki_.root().certificate,
                                                     morvel_base::files::Privacy::Shared));
    auto made = Service::create("setlist", path(), handler_,
                                boost::asio::ip::tcp::endpoint(
                                    boost::asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(made.has_value()) << made.error();
    service_ = std::move(*made);
    ASSERT_TRUE(morvel_test_support::eventually(
        [&] { return service_->inner()->port.load() != 0; }));
    id_ = config.identity.id;
    host_ = config.identity.bundle->hostname;
  }

  std::filesystem::path path() const { return folder_.path() / "browser-bridge.json"; }
  std::string port() const { return std::to_string(service_->inner()->port.load()); }
  std::string ca() const { return (folder_.path() / "root.pem").string(); }

  std::string curl(std::string_view version, std::string_view route) const {
    return run("curl -s --max-time 20 " + std::string(version) + " --cacert '" + ca() +
               "' --resolve " + host_ + ":" + port() + ":127.0.0.1 https://" + host_ + ":" +
               port() + std::string(route))
        .output;
  }

  // The open pairing code of a fresh "bridge/pair".
  std::string pairing_code() {
    const Result<bj::value> paired = service_->api("bridge/pair", bj::object());
    EXPECT_TRUE(paired.has_value()) << paired.error();
    const std::string url(paired->at("url").as_string());
    const auto decoded =
        morvel_base::base64::decode_url(url.substr(url.find("#koppelen=") + 10));
    const bj::array payload = bj::parse(std::string(decoded->begin(), decoded->end())).as_array();
    return std::string(payload.at(6).as_string());
  }

  // Runs one browser with `plan` (see web_clients.py); its messages and key.
  bj::object browser(bj::object plan) const {
    if (!plan.contains("origin")) {
      plan["origin"] = kOrigin;
    }
    const std::string plan_file = (folder_.path() / "plan.json").string();
    EXPECT_TRUE(morvel_base::files::write_atomically(plan_file, bj::serialize(plan),
                                                     morvel_base::files::Privacy::Shared));
    const auto ran = run(std::string(MORVEL_SYSTEM_PYTHON) + " '" + MORVEL_WEB_CLIENTS +
                         "' browser " + host_ + " " + port() + " '" + ca() + "' < '" + plan_file +
                         "'");
    boost::system::error_code error;
    bj::value parsed = bj::parse(ran.output, error);
    EXPECT_FALSE(error) << ran.output;
    if (error) {
      return bj::object();
    }
    // A connection may hear "changed" whenever the watch sees a new key (also the first one
    // after browsers arrive); only the test of the notices looks at them.
    if (!plan.contains("keep_changed")) {
      bj::array kept;
      for (const bj::value& message : parsed.at("messages").as_array()) {
        if (message.at("type") != "changed") {
          kept.push_back(message);
        }
      }
      parsed.as_object()["messages"] = std::move(kept);
    }
    return parsed.as_object();
  }
  static const bj::object& last(const bj::object& result) {
    return result.at("messages").as_array().back().as_object();
  }
  static std::string last_error(const bj::object& result) {
    const bj::object& message = last(result);
    return message.at("type") == "error" ? std::string(message.at("error").as_string())
                                         : bj::serialize(message);
  }
  // Pairs a new browser; its result, whose "prove" message carries the grant.
  bj::object paired(std::string_view version) {
    return browser({{"version", version}, {"pair", {{"token", pairing_code()}}}});
  }

  morvel_test_support::TempFolder folder_{"web-bridge"};
  TestPki pki_;
  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  std::unique_ptr<Service> service_;
  std::string id_;
  std::string host_;
};

TEST_F(WebBridge, HealthAndRevocationsOverBothVersions) {
  for (const std::string_view version : {"--http2", "--http1.1"}) {
    EXPECT_EQ(curl(version, "/v1/health"),
              R"({"id":")" + id_ + R"(","protocol":"morvel-browser-1","ready":true,)" +
                  R"("service":"setlist"})");
    EXPECT_EQ(curl(version, "/v1/revocations"),
              R"({"revoked":[{"at":1,"certificate":"cert",)"
              R"("id":"0a4e5a49-54a6-4c35-8a46-cfd1c3a1f1a1","intermediate":"inter","issuer":")" +
                  id_ + R"(","signature":"sig"}]})");
  }
}

TEST_F(WebBridge, PairProveReadyAuthAndRequestOverBothVersions) {
  for (const std::string_view version : {"h1", "h2"}) {
    SCOPED_TRACE(version);
    const std::string name(50, 'n');
    const bj::object pairing =
        browser({{"version", version}, {"pair", {{"token", pairing_code()}, {"name", name}}}});
    const bj::array& messages = pairing.at("messages").as_array();
    ASSERT_EQ(messages.size(), 3u) << bj::serialize(pairing);
    EXPECT_EQ(messages[0].at("type"), "challenge");
    EXPECT_EQ(messages[0].at("protocol"), "morvel-browser-1");
    const bj::object& ready = messages[2].as_object();
    EXPECT_EQ(ready.at("type"), "ready");
    EXPECT_EQ(ready.at("epoch"), messages[0].at("epoch"));
    EXPECT_TRUE(ready.at("member").is_null());
    EXPECT_EQ(ready.at("features"), bj::array({"library"}));
    EXPECT_TRUE(ready.at("endpoints").is_array());
    const Config saved = load(path(), "setlist").value();
    ASSERT_FALSE(saved.issued.empty());
    for (const auto& [grant_id, link] : saved.issued) {
      EXPECT_EQ(link.name, std::string(40, 'n'));  // A 50-character name keeps 40.
    }

    const int calls = handler_->calls.load();
    const std::string id = "8f0c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f";
    const bj::object request = {{"id", id}, {"path", "library/exchange"}, {"body", {{"digest", "d"}}}};
    bj::object resent = request;
    resent["seq"] = 2;
    const bj::object authed = browser({{"version", version},
                                       {"grant", messages[1].at("grant")},
                                       {"key", pairing.at("key")},
                                       {"requests", bj::array({request, resent})}});
    const bj::array& answers = authed.at("messages").as_array();
    ASSERT_EQ(answers.size(), 5u) << bj::serialize(authed);
    EXPECT_EQ(answers[2].at("type"), "ready");
    const bj::object& reply = answers[3].as_object();
    EXPECT_EQ(reply.at("ok"), true);
    EXPECT_EQ(reply.at("value"),
              bj::value({{"path", "library/exchange"}, {"body", {{"digest", "d"}}}}));
    EXPECT_TRUE(reply.at("endpoints").is_array());
    EXPECT_EQ(answers[4], answers[3]);  // The stored reply, identical.
    EXPECT_EQ(handler_->calls.load(), calls + 1);
  }
}

TEST_F(WebBridge, HandshakeRefusalsEndTheConnectionWithTheirSentence) {
  const bj::object first = paired("h1");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  struct Case {
    bj::object plan;
    std::string sentence;
  };
  const std::string code = pairing_code();
  const std::vector<Case> cases = {
      {{{"pair", {{"token", std::string(63, 'a')}}}}, "Koppelcode ongeldig"},
      {{{"pair", {{"token", 7}}}}, "Koppelcode ontbreekt"},
      {{{"pair", {{"token", std::string(64, 'a')}}}}, "Koppelcode verlopen of ongeldig"},
      {{{"type", "auth-local"}}, "Koppel de webapp eerst"},
      {{{"type", "auth"}}, "Browsertoegang ontbreekt"},
      {{{"grant", grant}, {"key", first.at("key")}, {"proof_epoch", "other"}},
       "Handtekening klopt niet"},
      {{{"grant", grant}}, "Handtekening klopt niet"},  // Another key than the grant's.
  };
  for (const Case& c : cases) {
    bj::object plan = c.plan;
    plan["version"] = "h2";
    const bj::object result = browser(plan);
    EXPECT_EQ(last_error(result), c.sentence) << bj::serialize(c.plan);
  }
  // The same browser twice with one code: one grant and one link; another browser: refused.
  const bj::object once = browser({{"version", "h1"}, {"browser", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                                   {"pair", {{"token", code}}}});
  const bj::object twice = browser({{"version", "h1"}, {"browser", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                                    {"key", once.at("key")}, {"pair", {{"token", code}}}});
  EXPECT_EQ(once.at("messages").as_array().at(1).at("grant"),
            twice.at("messages").as_array().at(1).at("grant"));
  EXPECT_EQ(load(path(), "setlist").value().issued.size(), 2u);
  EXPECT_EQ(last_error(browser({{"version", "h1"}, {"pair", {{"token", code}}}})),
            "Deze code is al gebruikt door een ander apparaat");
}

TEST_F(WebBridge, RequestRefusalsEndTheConnection) {
  const bj::object first = paired("h1");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  const std::string id = R"("id":"8f0c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f")";
  struct Case {
    std::string request;
    std::string sentence;
  };
  const Case cases[] = {
      {R"({"seq":0,"epoch":"EPOCH",)" + id + R"(,"path":"p","body":{}})",
       "Oud of herhaald webbericht geweigerd"},
      {R"({"seq":1,"epoch":"3a1b2c3d-5a6b-4c7d-8e9f-0a1b2c3d4e5f",)" + id + R"(,"path":"p","body":{}})",
       "Oud of herhaald webbericht geweigerd"},
      {R"({"seq":"3","epoch":"EPOCH",)" + id + R"(,"path":"p","body":{}})", "Berichtvolgorde ontbreekt"},
      {R"({"seq":3.0,"epoch":"EPOCH",)" + id + R"(,"path":"p","body":{}})", "Berichtvolgorde ontbreekt"},
      {R"({"seq":-1,"epoch":"EPOCH",)" + id + R"(,"path":"p","body":{}})", "Berichtvolgorde ontbreekt"},
      {R"({"seq":1,"epoch":"EPOCH","id":"abc","path":"p","body":{}})", "Berichtidentiteit ongeldig"},
      {R"({"seq":1,"epoch":"EPOCH",)" + id + R"(,"path":")" + std::string(80, 'p') + R"(","body":{}})",
       "Webfunctie ontbreekt"},
      {R"({"seq":1,"epoch":"EPOCH",)" + id + R"(,"path":"p","body":null})",
       "Webbericht moet een object zijn"},
  };
  for (const Case& c : cases) {
    const bj::object result = browser({{"version", "h2"}, {"grant", grant}, {"key", first.at("key")},
                                       {"requests", bj::array({bj::value(c.request)})}});
    EXPECT_EQ(last_error(result), c.sentence) << c.request;
  }
  // A path of 79 bytes passes; a reply above the message limit becomes a refusal.
  const bj::object passes = browser(
      {{"version", "h1"}, {"grant", grant}, {"key", first.at("key")},
       {"requests", bj::array({bj::object{{"path", std::string(79, 'p')}},
                               bj::object{{"path", "huge"}}})}});
  const bj::array& messages = passes.at("messages").as_array();
  ASSERT_EQ(messages.size(), 5u) << bj::serialize(passes);
  EXPECT_EQ(messages[3].at("ok"), true);
  EXPECT_EQ(messages[4].at("ok"), false);
  EXPECT_EQ(messages[4].at("error"), "Bibliotheekpakket is te groot");
}

TEST_F(WebBridge, AnAssistantTurnStreamsItsNumberedEventsAfterTheReply) {
  const bj::object first = browser(
      {{"version", "h2"}, {"pair", {{"token", pairing_code()}, {"name", "Tablet"}}}});
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  const std::string id = "5d3c2b1a-0f9e-4d8c-9b7a-6f5e4d3c2b1a";
  const bj::object result = browser(
      {{"version", "h1"}, {"grant", grant}, {"key", first.at("key")},
       {"requests", bj::array({bj::object{{"id", id}, {"path", "duvo/turn"}, {"body", {{"q", 1}}}},
                               bj::object{{"path", "duvo/turn"}, {"context", bj::object()}}})},
       {"wait", 1.0}});
  const bj::array& messages = result.at("messages").as_array();
  std::vector<bj::value> events;
  std::vector<bj::value> replies;
  for (const bj::value& message : messages) {
    (message.at("type") == "duvo" ? events : replies).push_back(message);
  }
  ASSERT_EQ(events.size(), 3u) << bj::serialize(result);
  EXPECT_EQ(events[0], bj::value({{"data", {{"name", "Tablet"}}}, {"event", "start"}, {"n", 1},
                                  {"stream", id}, {"type", "duvo"}}));
  EXPECT_EQ(events[1].at("data"), bj::value({{"q", 1}}));
  EXPECT_EQ(events[2].at("n"), 3);
  ASSERT_EQ(replies.size(), 5u) << bj::serialize(result);
  EXPECT_EQ(replies[3].at("value"), bj::value({{"accepted", true}, {"stream", id}}));
  EXPECT_EQ(replies[4].at("error"), "Duvo-context hoort in de berichtinhoud");
}

TEST_F(WebBridge, ARevokeEndsAnOpenSocketAndItsGrantIsRefusedAfterTheProof) {
  const bj::object first = paired("h1");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  const std::string grant_id = grants::Claims::read(grant.at("payload").as_string()).value().id;
  bj::object open;
  std::thread held([&] {
    open = browser({{"version", "h2"}, {"grant", grant}, {"key", first.at("key")}, {"wait", 20}});
  });
  ASSERT_TRUE(morvel_test_support::eventually(
      [&] { return service_->inner()->clients.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // Past "ready".
  const Result<bj::value> revoked = service_->api("bridge/revoke", bj::value({{"id", grant_id}}));
  held.join();
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  EXPECT_EQ(last_error(open), "Webkoppeling is gestopt of ingetrokken");
  EXPECT_EQ(open.at("messages").as_array().at(2).at("type"), "ready");
  // A new socket with the revoked grant proves its key and is refused only then.
  const bj::object again = browser({{"version", "h1"}, {"grant", grant}, {"key", first.at("key")}});
  const bj::array& messages = again.at("messages").as_array();
  ASSERT_EQ(messages.size(), 3u) << bj::serialize(again);
  EXPECT_EQ(messages[1].at("type"), "prove");
  EXPECT_EQ(last_error(again), "Webkoppeling is gestopt of ingetrokken");
}

TEST_F(WebBridge, AChangedLibraryBringsOneNoticeWithTheEpoch) {
  const bj::object first = paired("h2");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  const bj::object result = browser({{"version", "h2"},
                                     {"grant", grant},
                                     {"key", first.at("key")},
                                     {"requests", bj::array({bj::object{{"path", "touch"}}})},
                                     {"wait", 1.5},
                                     {"keep_changed", true}});
  const bj::array& messages = result.at("messages").as_array();
  ASSERT_GE(messages.size(), 4u) << bj::serialize(result);
  EXPECT_EQ(messages[2].at("notifications"), true);
  std::vector<bj::value> changed;
  for (const bj::value& message : messages) {
    if (message.at("type") == "changed") {
      changed.push_back(message);
    }
  }
  ASSERT_EQ(changed.size(), 1u) << bj::serialize(result);
  EXPECT_EQ(changed[0].at("epoch"), messages[0].at("epoch"));
  EXPECT_EQ(changed[0].at("version"), bj::value(service_->inner()->version.load()));
}

}  // namespace
}  // namespace morvel_browser_bridge::server
