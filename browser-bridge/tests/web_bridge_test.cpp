// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the bridge's headers bring Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "browser-bridge/src/web_bridge.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.h"
#include "base/src/files.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/profile_request.h"
#include "browser-bridge/src/stream.h"
#include "browser-bridge/src/web_server.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "test_support/eventually.h"
#include "test_support/sanitizers.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;
using morvel_base::Result;
using testing::run;
using testing::TestPki;

// The origin that browser() puts in a plan without one; the flood of unproved sockets uses it too.
constexpr std::string_view kOrigin = "https://app.morvel.nl";

// The application's side: answers every call with what it was asked, and counts them.
class EchoHandler : public Handler {
 public:
  std::optional<Asset> local_asset(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> features() const override { return {"library"}; }
  // A turn of three events from a thread of its own, as the assistant relay answers.
  Result<void> duvo(std::shared_ptr<stream::DuvoRequest> request,
                    std::shared_ptr<stream::DuvoSink> sink) override {
    // The thread holds its own shares of the request and the sink, so both stay alive after duvo()
    // has returned. The reply to the request therefore does not wait for the events. The results
    // of event() are ignored on purpose of the size test: "end" is tried even after the text was
    // refused.
    turns.emplace_back([request, sink] {
      sink->event("start", bj::object{{"name", request->name}});
      sink->event("text", request->body);
      sink->event("end", nullptr);
    });
    return {};
  }
  // A jthread joins when it is destroyed, so the handler's destruction waits for turns that still
  // run.
  std::vector<std::jthread> turns;
  void duvo_grants(std::string_view, const std::vector<std::string>&) override {}
  void duvo_revoke(std::string_view, std::string_view) override {}
  void duvo_pause(bool) override {}
  std::string name() const override { return "Test"; }
  std::optional<Provisioning> provisioning() const override { return std::nullopt; }
  // The library's change key; "touch" changes it.
  std::optional<std::string> watch_key() const override { return std::to_string(key.load()); }
  // The prepared request with the browser of the ticket that came with it; a PUT of
  // {"huge":true} answers 600,000 bytes.
  Result<bj::value> member_profile(const grants::Claims&, const local_access::LocalAccess& ticket,
                                   const bj::value& request) override {
    ++profile_calls;
    // A prepared GET has no "body" at all, so the pointer can be null; the size case is reached
    // only by an object that contains "huge".
    const bj::value* body = request.as_object().if_contains("body");
    if (body != nullptr && body->is_object() && body->as_object().contains("huge")) {
      return bj::value(std::string(600'000, 'p'));
    }
    // The browser is read back from the ticket that was handed on, so a test can see that the
    // right ticket arrived. Claims that cannot be read show up as "?" instead of ending the test.
    const Result<local_access::LocalClaims> claims = ticket.claims();
    return bj::value(
        {{"request", request}, {"ticket_browser", claims.has_value() ? claims->browser : "?"}});
  }
  // The snapshot as handed on, and whether a ticket came with it.
  Result<bj::value> member_profile_lan(const grants::Claims&,
                                       const std::optional<local_access::LocalAccess>& ticket,
                                       const bj::value& value) override {
    // Counted before anything else, so a test that expects a refusal can prove that the handler
    // was never reached.
    ++lan_calls;
    return bj::value({{"handed", value}, {"ticket", ticket.has_value()}});
  }
  std::atomic<int> profile_calls{0};
  std::atomic<int> lan_calls{0};
  Result<bj::value> call(const grants::Claims&, std::string_view path, bj::value body,
                         const std::optional<std::string>&) override {
    // Every path counts, also those with a special answer. Tests compare with the count they took
    // beforehand, which shows whether a resent request ran again or got its stored reply.
    ++calls;
    // The key goes from "0" to "1", which is the change that the bridge's watch reports to
    // browsers as "changed".
    if (path == "touch") {
      ++key;
    }
    // 7,340,032 characters are 7 MiB before the quotes and the reply around them are added, so the
    // finished message is larger than that.
    if (path == "huge") {
      return bj::value(std::string(7'340'032, 'x'));
    }
    // Three of these replies make 15,000,000 bytes and fit in 16 MiB (16,777,216); a fourth makes
    // 20,000,000 and does not. The test of the stored replies rests on this.
    if (path == "large") {
      return bj::value(std::string(5'000'000, 'x'));
    }
    return bj::value({{"path", path}, {"body", std::move(body)}});
  }
  std::atomic<int> calls{0};
  std::atomic<int> key{0};
};

// Runs a real bridge on loopback with its state file in a temporary folder, and talks to it
// through curl or through the Python client as a browser would. A test that completes the
// handshake finds its messages at fixed places: 0 is "challenge", 1 is "prove" with the grant, 2
// is "ready", and replies follow from 3. Most tests pair once, keep the grant and the key, and
// open later sockets with those.
class WebBridge : public ::testing::Test {
 protected:
  void SetUp() override { start("setlist"); }

  // A bridge of `service` with a stored revocation, serving on a free loopback port;
  // `prepare` changes the state before it is saved.
  void start(std::string_view service, const std::function<void(Config&)>& prepare = {}) {
    // A test may call start() again after SetUp. The earlier service goes first, because the new
    // one uses the same state file and the old one must not be running on it while it is replaced.
    service_.reset();
    Config config;
    config.identity = testing::installed_bridge(pki_, service);
    // The revocation names this bridge as its issuer; the test of the public routes expects it
    // back field by field.
    Revocation revocation{
        "0a4e5a49-54a6-4c35-8a46-cfd1c3a1f1a1", config.identity.id, 1, "sig", "cert", "inter"};
    config.revoked.push_back(revocation);
    if (prepare) {
      prepare(config);
    }
    ASSERT_TRUE(save(path(), config).has_value());
    // The root certificate is written as a file because curl and the Python client take it by path
    // to check the bridge's certificate.
    ASSERT_TRUE(morvel_base::files::write_atomically(
        folder_.path() / "root.pem", pki_.root().certificate, morvel_base::files::Privacy::Shared));
    // Port 0 lets the system pick a free port, so tests can run side by side without a clash.
    auto made = Service::create(
        std::string(service), path(), handler_,
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(made.has_value()) << made.error();
    service_ = std::move(*made);
    // The port stays 0 until the server listens. Waiting here means that port() gives a usable
    // number in every test body.
    ASSERT_TRUE(
        morvel_test_support::eventually([&] { return service_->inner()->port.load() != 0; }));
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

  // The open pairing code of a fresh "bridge/pair" with `options`.
  std::string pairing_code(const bj::object& options = {}) {
    const Result<bj::value> paired = service_->api("bridge/pair", options);
    EXPECT_TRUE(paired.has_value()) << paired.error();
    const std::string url(paired->at("url").as_string());
    // The code travels in the URL's fragment. "#koppelen=" is 10 characters long, so the text
    // after it is the base64url form of a JSON array, and its item 6 is the token that a browser
    // sends to pair.
    const auto decoded = morvel_base::base64::decode_url(url.substr(url.find("#koppelen=") + 10));
    const bj::array payload = bj::parse(std::string(decoded->begin(), decoded->end())).as_array();
    return std::string(payload.at(6).as_string());
  }

  // Runs one browser with `plan` (see web_clients.py); its messages and key.
  bj::object browser(bj::object plan) const {
    if (!plan.contains("origin")) {
      plan["origin"] = kOrigin;
    }
    // Tells the client how much slower this build runs, for instance under a sanitizer, so that
    // its own timing can follow.
    plan["slowdown"] = morvel_test_support::kSlowdown;
    const std::string plan_file = (folder_.path() / "plan.json").string();
    EXPECT_TRUE(morvel_base::files::write_atomically(plan_file, bj::serialize(plan),
                                                     morvel_base::files::Privacy::Shared));
    const auto ran =
        run(std::string(MORVEL_SYSTEM_PYTHON) + " '" + MORVEL_WEB_CLIENTS + "' browser " + host_ +
            " " + port() + " '" + ca() + "' < '" + plan_file + "'");
    // Output that is no JSON fails the test with the text itself in the message, and gives an
    // empty object instead of throwing from the parser.
    boost::system::error_code error;
    bj::value parsed = bj::parse(ran.output, error);
    EXPECT_FALSE(error) << ran.output;
    if (error) {
      return bj::object();
    }
    // A connection may hear "changed" whenever the watch sees a new key (also the first one
    // after browsers arrive); only the test of the notices looks at them.
    if (!plan.contains("keep_changed")) {
      // Removing the notices here keeps the positions of all other messages fixed. Without this a
      // "changed" between "ready" and a reply would shift the indexes that the tests use.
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
  // The result must hold at least one message. The reference points into `result`, so it may not
  // outlive it.
  static const bj::object& last(const bj::object& result) {
    return result.at("messages").as_array().back().as_object();
  }
  // If the last message is no error, its whole JSON text is returned. A comparison with the
  // expected sentence then fails and shows what came instead.
  static std::string last_error(const bj::object& result) {
    const bj::object& message = last(result);
    return message.at("type") == "error" ? std::string(message.at("error").as_string())
                                         : bj::serialize(message);
  }
  // Pairs a new browser; its result, whose "prove" message carries the grant.
  bj::object paired(std::string_view version) {
    return browser({{"version", version}, {"pair", {{"token", pairing_code()}}}});
  }

  // The order of these members matters at the end of a test: they are destroyed from the last to
  // the first, so the service stops before the handler it calls and before the folder with its
  // state file goes.
  morvel_test_support::TempFolder folder_{"web-bridge"};
  TestPki pki_;
  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  std::unique_ptr<Service> service_;
  std::string id_;
  std::string host_;
};

TEST_F(WebBridge, HealthAndRevocationsOverBothVersions) {
  for (const std::string_view version : {"--http2", "--http1.1"}) {
    // The body is compared as text, not as parsed JSON, so the order of the keys and the absence
    // of spaces are part of what is checked.
    EXPECT_EQ(curl(version, "/v1/health"), R"({"id":")" + id_ +
                                               R"(","protocol":"morvel-browser-1","ready":true,)" +
                                               R"("service":"setlist"})");
    EXPECT_EQ(curl(version, "/v1/revocations"),
              R"({"revoked":[{"at":1,"certificate":"cert",)"
              R"("id":"0a4e5a49-54a6-4c35-8a46-cfd1c3a1f1a1","intermediate":"inter","issuer":")" +
                  id_ + R"(","signature":"sig"}]})");
  }
}

// Follows one browser from its pairing to a request on a second socket. The first socket yields
// the grant and the key; the second proves that key and sends the same request twice. The three
// messages of the pairing are "challenge", "prove" and "ready".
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
    // Read from disk and not from the running service, so this also shows that the link was saved
    // by the time the browser heard "ready". In the second pass the file holds the first pass's
    // link as well, and the loop checks both.
    const Config saved = load(path(), "setlist").value();
    ASSERT_FALSE(saved.issued.empty());
    for (const auto& [grant_id, link] : saved.issued) {
      EXPECT_EQ(link.name, std::string(40, 'n'));  // A 50-character name keeps 40.
    }

    const int calls = handler_->calls.load();
    // Both passes use this same id and each expects one handler call more, so a reply stored in
    // the first pass must not answer the request of the second.
    const std::string id = "8f0c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f";
    const bj::object request = {
        {"id", id}, {"path", "library/exchange"}, {"body", {{"digest", "d"}}}};
    // A resend keeps its id and gets a sequence number of its own. The id is what ties it to the
    // stored reply; a number that does not move on would be refused as old.
    bj::object resent = request;
    resent["seq"] = 2;
    const bj::object authed = browser({{"version", version},
                                       {"grant", messages[1].at("grant")},
                                       {"key", pairing.at("key")},
                                       {"requests", bj::array({request, resent})}});
    const bj::array& answers = authed.at("messages").as_array();
    // The five are the three of the handshake and two replies, of which only the first comes from
    // a handler call.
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

// Each row of the table stops at another point of the handshake, over a socket of its own. The
// rows with a grant get as far as the proof and fail on its signature.
TEST_F(WebBridge, HandshakeRefusalsEndTheConnectionWithTheirSentence) {
  const bj::object first = paired("h1");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  struct Case {
    bj::object plan;
    std::string sentence;
  };
  // This code is made after the one that `first` used up, and it stays open through the whole
  // table: the wrong tokens there must not spend it, since the pairings below still need it.
  const std::string code = pairing_code();
  // The token rows separate three faults: 63 characters have the wrong length, a number counts as
  // no token at all, and 64 characters have the right form but match no open code.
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
  const bj::object once = browser({{"version", "h1"},
                                   {"browser", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                                   {"pair", {{"token", code}}}});
  // The second pairing sends the key of the first along with the same browser id, as a browser
  // would that lost the answer and tries again. It must get the identical grant, not a new one.
  const bj::object twice = browser({{"version", "h1"},
                                    {"browser", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                                    {"key", once.at("key")},
                                    {"pair", {{"token", code}}}});
  EXPECT_EQ(once.at("messages").as_array().at(1).at("grant"),
            twice.at("messages").as_array().at(1).at("grant"));
  // One link is that of `first`, the other is shared by `once` and `twice`. A third would mean
  // that the repeated pairing had made a link again.
  EXPECT_EQ(load(path(), "setlist").value().issued.size(), 2u);
  EXPECT_EQ(last_error(browser({{"version", "h1"}, {"pair", {{"token", code}}}})),
            "Deze code is al gebruikt door een ander apparaat");
}

// The refusals of a browser's first messages beyond the table above: a pairing while no code
// is open, a first message sent as binary, and an answer to "prove" without a proof text.
TEST_F(WebBridge, FirstMessageRefusalsOverBothVersions) {
  for (const std::string_view version : {"h1", "h2"}) {
    SCOPED_TRACE(version);
    // A new start also drops the code and the link of the previous pass. The check without an open
    // code has to come before paired(), which opens one.
    start("setlist");  // No code open.
    EXPECT_EQ(
        last_error(browser({{"version", version}, {"pair", {{"token", std::string(64, 'a')}}}})),
        "Maak een nieuwe koppelcode in de native app");
    const bj::object first = paired(version);
    const bj::value grant = first.at("messages").as_array().at(1).at("grant");
    struct Case {
      bj::object plan;
      std::string sentence;
    };
    // The three proof rows differ only in what is wrong: a proof that is a number, an object
    // without a proof, and an array that merely contains the word. All get the same sentence, so
    // the type is checked as well as the presence.
    const std::vector<Case> cases = {
        {{{"binary", true}}, "Gebruik tekstberichten voor de webbrug"},
        {{{"proof_message", {{"proof", 7}}}}, "Bewijs van browsersleutel ontbreekt"},
        {{{"proof_message", bj::object{}}}, "Bewijs van browsersleutel ontbreekt"},
        {{{"proof_message", bj::array{"proof"}}}, "Bewijs van browsersleutel ontbreekt"},
    };
    for (const Case& c : cases) {
      bj::object plan = c.plan;
      plan["version"] = version;
      // Every row carries a valid grant and its key, so nothing but the altered message can be the
      // reason for the refusal.
      plan["grant"] = grant;
      plan["key"] = first.at("key");
      EXPECT_EQ(last_error(browser(plan)), c.sentence) << bj::serialize(c.plan);
    }
  }
}

// The link limit at the moment of pairing: a code is only made while fewer than 128 links are
// stored, so the last place is taken by a browser onboarded while the code is open. With 128
// live links the pairing is refused and the state file stays as it was; a link that expired
// meanwhile gives up its place.
TEST_F(WebBridge, PairingAtTheLinkLimit) {
  struct Case {
    std::size_t live;
    bool expiring;  // One more link, expiring a second after the start.
    bool onboarded;
    std::string sentence;  // Empty: the browser pairs.
  };
  // With 127 live links one onboarding makes 128 and the pairing is refused; without it the
  // pairing itself takes place 128. In the last row 126 live and one expiring link still allow a
  // code. The expired one then falls away, the onboarding makes 127 and the pairing 128.
  const Case cases[] = {
      {127, false, true, "Te veel webkoppelingen"},
      {127, false, false, ""},
      {126, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.live) + " live" + (c.expiring ? ", one expiring" : "") +
                 (c.onboarded ? ", one onboarded" : ""));
    const std::uint64_t now = grants::now();
    // The links are put in the state before it is saved, so the service starts with them. The
    // expiring one comes last in the loop and gets only a second; the others last an hour and stay
    // live throughout the test.
    start("setlist", [&c, now](Config& config) {
      for (std::size_t i = 0; i < c.live + (c.expiring ? 1 : 0); ++i) {
        config.issued[morvel_base::uuid::new_v4()] =
            Issued{morvel_base::uuid::new_v4(), "Tablet", std::nullopt,
                   i < c.live ? now + 3'600 : now + 1};
      }
    });
    // The code must be made before the onboarding below, because with 128 stored links no code
    // would be given and the refusal at the pairing itself could not be reached.
    const std::string code = pairing_code();
    if (c.onboarded) {
      const std::string key = pki_.leaf_with_new_key({"browser.invalid", {}}).key;
      const auto onboarded = service_->onboard_browser(
          morvel_base::uuid::new_v4(), morvel_base::base64::encode(TestPki::public_point(key)),
          "Telefoon", std::nullopt);
      ASSERT_TRUE(onboarded.has_value()) << onboarded.error();
    }
    if (c.expiring) {
      // Waits until the clock has passed the expiry second and not merely reached it, so the
      // result does not depend on how the bridge treats a link in its very last second.
      while (grants::now() <= now + 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // Taken after the onboarding, which changes the file itself. Any difference found later can
    // then only come from the pairing.
    const std::string before = morvel_base::files::read_file(path(), 1 << 20).value();
    const bj::object result = browser({{"version", "h2"}, {"pair", {{"token", code}}}});
    if (c.sentence.empty()) {
      EXPECT_EQ(last(result).at("type"), "ready") << bj::serialize(result);
      // In the row with the expired link this also shows that it has left the file: counted along,
      // it would make 129.
      EXPECT_EQ(load(path(), "setlist").value().issued.size(), 128u);
    } else {
      EXPECT_EQ(last_error(result), c.sentence);
      EXPECT_EQ(morvel_base::files::read_file(path(), 1 << 20).value(), before);
    }
  }
}

// A browser that breaks the frame protocol, before its first message, instead of its proof
// or instead of a request: the bridge closes with the protocol's code and sends nothing after
// the close frame (so no error message follows), and counts the connection out.
TEST_F(WebBridge, ABrokenFrameEndsTheConnectionWithTheProtocolsCode) {
  // One pairing serves all the cases. A broken frame ends its socket only, so the same grant must
  // still work on the next one.
  const bj::object first = paired("h1");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  struct Case {
    std::string at;     // The message the bytes replace.
    std::string bytes;  // In hexadecimal.
    std::int64_t close;
    std::size_t messages;  // Received before the close.
  };
  // A mask of four zero bytes leaves the payload as it is, so the bytes after it can be read
  // directly: 7b7d is "{}".
  const std::string mask = "00000000";
  // The message counts follow from the place of the broken frame: 1 is the challenge alone, 2 adds
  // "prove" and 3 adds "ready". The frame above the limit announces 0x700001 bytes, which is
  // 7,340,033 or one more than 7 MiB, and no payload follows. The bridge must therefore refuse it
  // on the announced length, without waiting for the bytes.
  const Case cases[] = {
      {"challenge", "81027b7d", 1002, 1},                     // Not masked.
      {"challenge", "c182" + mask + "7b7d", 1002, 1},         // A reserved bit.
      {"challenge", "8380" + mask, 1002, 1},                  // An opcode of no meaning.
      {"challenge", "8080" + mask, 1002, 1},                  // A continuation of nothing.
      {"challenge", "0980" + mask, 1002, 1},                  // A ping in pieces.
      {"challenge", "81ff0000000000700001" + mask, 1009, 1},  // A frame above the limit.
      {"prove", "81027b7d", 1002, 2},
      {"ready", "81027b7d", 1002, 3},
  };
  for (const std::string_view version : {"h1", "h2"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(version) + " " + c.at + " " + c.bytes);
      const bj::object result = browser({{"version", version},
                                         {"grant", grant},
                                         {"key", first.at("key")},
                                         {"raw", {{"at", c.at}, {"bytes", c.bytes}}}});
      EXPECT_EQ(result.at("close"), c.close) << bj::serialize(result);
      EXPECT_EQ(result.at("messages").as_array().size(), c.messages) << bj::serialize(result);
      // The count has to return to 0 after every case, so a connection that is never counted out
      // is found at the case that caused it.
      EXPECT_TRUE(
          morvel_test_support::eventually([&] { return service_->inner()->clients.load() == 0; }));
    }
  }
}

// A binary message in place of the proof or of a request, over both versions, is refused with
// its sentence as the first message is.
TEST_F(WebBridge, ABinaryMessageAfterTheFirstIsRefusedWithItsSentence) {
  const bj::object first = paired("h1");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  const std::string binary = "8282000000007b7d";  // "{}", masked with zeros.
  for (const std::string_view version : {"h1", "h2"}) {
    for (const std::string_view at : {"prove", "ready"}) {
      SCOPED_TRACE(std::string(version) + " " + std::string(at));
      const bj::object result = browser({{"version", version},
                                         {"grant", grant},
                                         {"key", first.at("key")},
                                         {"raw", {{"at", at}, {"bytes", binary}}}});
      EXPECT_EQ(last_error(result), "Gebruik tekstberichten voor de webbrug");
      // The error comes on top of what was received before it: challenge and prove make 3 with it,
      // and "ready" makes 4. Unlike a broken frame, a binary message is valid WebSocket, so there
      // is room for a sentence before the close.
      EXPECT_EQ(result.at("messages").as_array().size(), at == "prove" ? 3u : 4u);
      EXPECT_TRUE(
          morvel_test_support::eventually([&] { return service_->inner()->clients.load() == 0; }));
    }
  }
}

// Each request in the table breaks one rule and ends its socket with a sentence. The last part
// shows the other kind of refusal, a reply with "ok" false.
TEST_F(WebBridge, RequestRefusalsEndTheConnection) {
  const bj::object first = paired("h1");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  const std::string id = R"("id":"8f0c1d2e-3b4a-4c5d-8e6f-7a8b9c0d1e2f")";
  struct Case {
    std::string request;
    std::string sentence;
  };
  // The requests are kept as text so that their exact spelling reaches the bridge: "3" in quotes,
  // 3.0 and -1 are all refused as a missing sequence number, while 0 is a proper number that is
  // too old. The path of 80 bytes is the first length refused, as the 79 bytes below show.
  const Case cases[] = {
      {R"({"seq":0,"epoch":"EPOCH",)" + id + R"(,"path":"p","body":{}})",
       "Oud of herhaald webbericht geweigerd"},
      {R"({"seq":1,"epoch":"3a1b2c3d-5a6b-4c7d-8e9f-0a1b2c3d4e5f",)" + id +
           R"(,"path":"p","body":{}})",
       "Oud of herhaald webbericht geweigerd"},
      {R"({"seq":"3","epoch":"EPOCH",)" + id + R"(,"path":"p","body":{}})",
       "Berichtvolgorde ontbreekt"},
      {R"({"seq":3.0,"epoch":"EPOCH",)" + id + R"(,"path":"p","body":{}})",
       "Berichtvolgorde ontbreekt"},
      {R"({"seq":-1,"epoch":"EPOCH",)" + id + R"(,"path":"p","body":{}})",
       "Berichtvolgorde ontbreekt"},
      {R"({"seq":1,"epoch":"EPOCH","id":"abc","path":"p","body":{}})",
       "Berichtidentiteit ongeldig"},
      {R"({"seq":1,"epoch":"EPOCH",)" + id + R"(,"path":")" + std::string(80, 'p') +
           R"(","body":{}})",
       "Webfunctie ontbreekt"},
      {R"({"seq":1,"epoch":"EPOCH",)" + id + R"(,"path":"p","body":null})",
       "Webbericht moet een object zijn"},
  };
  for (const Case& c : cases) {
    const bj::object result = browser({{"version", "h2"},
                                       {"grant", grant},
                                       {"key", first.at("key")},
                                       {"requests", bj::array({bj::value(c.request)})}});
    EXPECT_EQ(last_error(result), c.sentence) << c.request;
  }
  // A path of 79 bytes passes; a reply above the message limit becomes a refusal.
  const bj::object passes = browser(
      {{"version", "h1"},
       {"grant", grant},
       {"key", first.at("key")},
       {"requests",
        bj::array({bj::object{{"path", std::string(79, 'p')}}, bj::object{{"path", "huge"}}})}});
  const bj::array& messages = passes.at("messages").as_array();
  // Three messages of the handshake and two replies. The path "huge" does reach the handler, but
  // its 7 MiB answer does not fit in a message, so the browser gets an error in its place.
  ASSERT_EQ(messages.size(), 5u) << bj::serialize(passes);
  EXPECT_EQ(messages[3].at("ok"), true);
  EXPECT_EQ(messages[4].at("ok"), false);
  EXPECT_EQ(messages[4].at("error"), "Bibliotheekpakket is te groot");
}

// Sends four large requests and then repeats the first and the last. Stored replies are given up
// from the oldest on, but the id of a request is remembered longer than its reply: the resend gets
// a refusal and is not carried out a second time.
TEST_F(WebBridge, StoredRepliesKeepAtMostSixteenMebibytesAndAnOlderResendIsNotRunAgain) {
  const bj::object first = paired("h1");
  const std::vector<std::string> ids = {
      "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e",
      "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f", "3d4e5f6a-7b8c-4d9e-8f1a-2b3c4d5e6f7a"};
  bj::array requests;
  for (const std::string& id : ids) {
    requests.push_back(bj::object{{"id", id}, {"path", "large"}});
  }
  // Four replies of 5 MB: the first no longer stored, the last one still.
  requests.push_back(bj::object{{"id", ids.front()}, {"path", "large"}});
  requests.push_back(bj::object{{"id", ids.back()}, {"path", "large"}});
  // Taken after the pairing and just before the session, so the difference at the end belongs to
  // these six requests alone.
  const int calls = handler_->calls.load();
  const bj::object result = browser({{"version", "h2"},
                                     {"grant", first.at("messages").as_array().at(1).at("grant")},
                                     {"key", first.at("key")},
                                     {"requests", std::move(requests)}});
  const bj::array& messages = result.at("messages").as_array();
  // Three messages of the handshake and six replies: 3 to 6 answer the four requests, 7 the resend
  // of the first and 8 the resend of the last.
  ASSERT_EQ(messages.size(), 9u) << bj::serialize(result).substr(0, 500);
  EXPECT_EQ(messages[7], bj::value({{"error",
                                     "Deze opdracht is al verwerkt; haal de actuele "
                                     "toestand op."},
                                    {"id", ids.front()},
                                    {"ok", false},
                                    {"type", "reply"}}));
  // The last reply was still stored and comes back unchanged.
  EXPECT_EQ(messages[8], messages[6]);
  // Six requests and four calls: neither resend reached the handler, whether or not its reply was
  // still there.
  EXPECT_EQ(handler_->calls.load(), calls + 4);
}

TEST_F(WebBridge, AnAssistantTurnStreamsItsNumberedEventsAfterTheReply) {
  const bj::object first =
      browser({{"version", "h2"}, {"pair", {{"token", pairing_code()}, {"name", "Tablet"}}}});
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  const std::string id = "5d3c2b1a-0f9e-4d8c-9b7a-6f5e4d3c2b1a";
  // The events come from a thread of the handler, so the socket is held open for another second
  // after the requests. Closing right after the last reply could cut the stream short.
  const bj::object result = browser(
      {{"version", "h1"},
       {"grant", grant},
       {"key", first.at("key")},
       {"requests", bj::array({bj::object{{"id", id}, {"path", "duvo/turn"}, {"body", {{"q", 1}}}},
                               bj::object{{"path", "duvo/turn"}, {"context", bj::object()}}})},
       {"wait", 1.0}});
  const bj::array& messages = result.at("messages").as_array();
  std::vector<bj::value> events;
  std::vector<bj::value> replies;
  // Events and replies are sorted apart because their order among each other is not fixed: the
  // second request may be answered while the first one's turn is still sending. Within each of the
  // two lists the order does count.
  for (const bj::value& message : messages) {
    (message.at("type") == "duvo" ? events : replies).push_back(message);
  }
  ASSERT_EQ(events.size(), 3u) << bj::serialize(result);
  // The name is the one given at the pairing, so it reached the handler through the link and not
  // through the request. The stream has the id of the request that began it, which lets a browser
  // match the two.
  EXPECT_EQ(events[0], bj::value({{"data", {{"name", "Tablet"}}},
                                  {"event", "start"},
                                  {"n", 1},
                                  {"stream", id},
                                  {"type", "duvo"}}));
  EXPECT_EQ(events[1].at("data"), bj::value({{"q", 1}}));
  EXPECT_EQ(events[2].at("n"), 3);
  // Three messages of the handshake, the acceptance of the turn, and the refusal of the request
  // with "context" beside its body. That second request starts no turn, which is why there are
  // three events and not six.
  ASSERT_EQ(replies.size(), 5u) << bj::serialize(result);
  EXPECT_EQ(replies[3].at("value"), bj::value({{"accepted", true}, {"stream", id}}));
  EXPECT_EQ(replies[4].at("error"), "Duvo-context hoort in de berichtinhoud");
}

TEST_F(WebBridge, AnAssistantEventOfTheLimitPassesAndOneByteMoreFailsItsStream) {
  const bj::object first = paired("h2");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  // Both ids are 36 characters long, so the envelope measured with the first has the same size for
  // the second.
  const std::string fits = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  const std::string over = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
  // The text event's message {"data":{"pad":…},"event":"text","n":2,…} of exactly the limit.
  const std::size_t frame = bj::serialize(bj::value({{"data", {{"pad", ""}}},
                                                     {"event", "text"},
                                                     {"n", 2},
                                                     {"stream", fits},
                                                     {"type", "duvo"}}))
                                .size();
  // The measured message has an empty pad, and every "x" adds one byte, so this length brings the
  // event to exactly the limit. It is measured with "n" 2 because "start" takes 1.
  const std::string pad(stream::kMaxEventBytes - frame, 'x');
  const bj::object result = browser(
      {{"version", "h1"},
       {"grant", grant},
       {"key", first.at("key")},
       {"requests",
        bj::array(
            {bj::object{{"id", fits}, {"path", "duvo/turn"}, {"body", {{"pad", pad}}}},
             bj::object{{"id", over}, {"path", "duvo/turn"}, {"body", {{"pad", pad + "x"}}}}})},
       {"wait", 1.0}});
  // The two turns run in threads of their own and their events may arrive mixed, so they are
  // grouped by stream before the order is checked.
  std::map<std::string, std::vector<bj::value>> streams;
  for (const bj::value& message : result.at("messages").as_array()) {
    if (message.at("type") == "duvo") {
      streams[std::string(message.at("stream").as_string())].push_back(message);
    }
  }
  const std::vector<bj::value>& whole = streams[fits];
  ASSERT_EQ(whole.size(), 3u) << bj::serialize(result).substr(0, 2000);
  // Measured on the message as it was received, so the limit holds for the whole serialized event
  // and not for its data alone.
  EXPECT_EQ(bj::serialize(whole[1]).size(), stream::kMaxEventBytes);
  EXPECT_EQ(whole[2].at("event"), "end");
  // The event too large becomes "failed", which closes the stream: its "end" is never sent.
  const std::vector<bj::value>& cut = streams[over];
  ASSERT_EQ(cut.size(), 2u) << bj::serialize(result).substr(0, 2000);
  EXPECT_EQ(cut[1], bj::value({{"data", {{"error", "Antwoord van Duvo is te groot."}}},
                               {"event", "failed"},
                               {"n", 2},
                               {"stream", over},
                               {"type", "duvo"}}));
}

TEST_F(WebBridge, ARevokeEndsAnOpenSocketAndItsGrantIsRefusedAfterTheProof) {
  const bj::object first = paired("h1");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  // The revocation is asked for by the grant's id, which is read from the signed payload that the
  // browser got.
  const std::string grant_id = grants::Claims::read(grant.at("payload").as_string()).value().id;
  bj::object open;
  // browser() returns only when its client is finished, so the open socket needs a thread while
  // the revocation runs here. The wait of 20 seconds is longer than the test needs: the bridge
  // should end the socket well before.
  std::thread held([&] {
    open = browser({{"version", "h2"}, {"grant", grant}, {"key", first.at("key")}, {"wait", 20}});
  });
  ASSERT_TRUE(
      morvel_test_support::eventually([&] { return service_->inner()->clients.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // Past "ready".
  const Result<bj::value> revoked = service_->api("bridge/revoke", bj::value({{"id", grant_id}}));
  // The thread writes `open`, so it must be finished before the lines below read it.
  held.join();
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  EXPECT_EQ(last_error(open), "Webkoppeling is gestopt of ingetrokken");
  // With "ready" in third place the handshake had succeeded, so the error after it ended a working
  // connection and did not refuse a new one.
  EXPECT_EQ(open.at("messages").as_array().at(2).at("type"), "ready");
  // A new socket with the revoked grant proves its key and is refused only then.
  const bj::object again = browser({{"version", "h1"}, {"grant", grant}, {"key", first.at("key")}});
  const bj::array& messages = again.at("messages").as_array();
  // Challenge, prove and the error: the refusal stands where "ready" would have been.
  ASSERT_EQ(messages.size(), 3u) << bj::serialize(again);
  EXPECT_EQ(messages[1].at("type"), "prove");
  EXPECT_EQ(last_error(again), "Webkoppeling is gestopt of ingetrokken");
}

TEST_F(WebBridge, ASilentBrowserIsDroppedAfterFortyFiveSeconds) {
  const bj::object first = paired("h1");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  // The client stays silent for 60 seconds, longer than the 45 after which the bridge gives up, so
  // it is the bridge that ends the connection and the error is seen.
  const bj::object silent =
      browser({{"version", "h2"}, {"grant", grant}, {"key", first.at("key")}, {"wait", 60}});
  EXPECT_EQ(last_error(silent), "Webverbinding verlopen");
}

TEST_F(WebBridge, AChangedLibraryBringsOneNoticeWithTheEpoch) {
  const bj::object first = paired("h2");
  const bj::value grant = first.at("messages").as_array().at(1).at("grant");
  // The request "touch" changes the handler's key from "0" to "1", and the wait gives the watch
  // time to notice. This plan keeps the "changed" messages, which browser() otherwise removes.
  const bj::object result = browser({{"version", "h2"},
                                     {"grant", grant},
                                     {"key", first.at("key")},
                                     {"requests", bj::array({bj::object{{"path", "touch"}}})},
                                     {"wait", 1.5},
                                     {"keep_changed", true}});
  const bj::array& messages = result.at("messages").as_array();
  // The handshake and the reply are certain; the place of the notice is not, so it is looked up by
  // its type.
  ASSERT_GE(messages.size(), 4u) << bj::serialize(result);
  EXPECT_EQ(messages[2].at("notifications"), true);
  std::vector<bj::value> changed;
  for (const bj::value& message : messages) {
    if (message.at("type") == "changed") {
      changed.push_back(message);
    }
  }
  // Exactly one notice: the new key must not be reported again at each later look of the watch.
  ASSERT_EQ(changed.size(), 1u) << bj::serialize(result);
  EXPECT_EQ(changed[0].at("epoch"), messages[0].at("epoch"));
  // The notice carries the service's own version counter, which has to be unchanged since the
  // notice was sent for this to hold.
  EXPECT_EQ(changed[0].at("version"), bj::value(service_->inner()->version.load()));
}

// One host keeps sixteen WebSockets open that never prove a key and opens each again as soon
// as it closes (at the proof limit, or given up): a paired browser at another address that
// reconnects every half second is never turned away, past the proof limit's renewals too.
TEST_F(WebBridge, OneSourceRenewingUnprovedSocketsTurnsNoReconnectOfAPairedBrowserAway) {
  const bj::object first = paired("h1");
  const std::string clients = std::string(MORVEL_SYSTEM_PYTHON) + " '" + MORVEL_WEB_CLIENTS + "' ";
  // The flood runs two seconds longer than this and also starts two seconds earlier, so it covers
  // the whole time in which the browser reconnects. At 14 seconds the first unproved sockets have
  // passed their limit and been opened again.
  constexpr int kSeconds = 14;  // Past the 10 s in which an unproved socket must prove.
  testing::Ran flood;
  std::thread flooding([&] {
    flood = run(clients + "unproved " + port() + " 127.0.0.2 16 " + std::to_string(kSeconds + 2) +
                " " + host_ + " '" + ca() + "' '" + std::string(kOrigin) + "'");
  });
  // The flood's lead: the host holds what it can before the browser comes back.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  bj::object plan{{"grant", first.at("messages").as_array().at(1).at("grant")},
                  {"key", first.at("key")},
                  {"origin", kOrigin},
                  {"slowdown", morvel_test_support::kSlowdown}};
  const std::string plan_file = (folder_.path() / "reconnects.json").string();
  ASSERT_TRUE(morvel_base::files::write_atomically(plan_file, bj::serialize(plan),
                                                   morvel_base::files::Privacy::Shared));
  const testing::Ran browser = run(clients + "reconnects " + host_ + " " + port() + " '" + ca() +
                                   "' " + std::to_string(kSeconds) + " < '" + plan_file + "'");
  // `flood` is written by the thread and is read only after this.
  flooding.join();
  const bj::value reconnected = bj::parse(browser.output);
  std::cout << "[ figure   ] browser " << browser.output << "flood " << flood.output;
  // Every half second, each attempt taking longer under a sanitizer.
  EXPECT_GE(reconnected.at("attempts").to_number<int>(),
            2 * kSeconds / (2 * morvel_test_support::kSlowdown))
      << browser.output;
  EXPECT_EQ(reconnected.at("failed"), 0) << browser.output;
  const bj::value flooded = bj::parse(flood.output);
  // Shows that the flood did press on the limit; if it had opened only a few sockets, the
  // browser's success would prove nothing.
  EXPECT_GE(flooded.at("opened").to_number<int>(), static_cast<int>(web::kProofPerSource))
      << "the host held its share at least";
}

// --- Member-profile requests over the socket, with tickets the band's authority signed ---

constexpr std::string_view kPersonal = "3b4c5d6e-7f80-4912-a3b4-c5d6e7f80912";
// The label a snapshot must carry on a mix link. One with another label, or with none, is refused
// there.
constexpr std::string_view kProtocol = "morvel-member-profile-lan-1";

// Adds what a profile request needs: a link of one fixed browser, and tickets in that browser's
// name. The ticket's browser must be the link's own, so personal_link() and ticket_for() both use
// kPersonal. The requests themselves go over new sockets through session().
class WebBridgeProfiles : public WebBridge {
 protected:
  // Pairs the browser kPersonal with `options`; its grant and key for later sockets.
  bj::object personal_link(const bj::object& options) {
    const bj::object first = browser(
        {{"version", "h2"}, {"browser", kPersonal}, {"pair", {{"token", pairing_code(options)}}}});
    return {{"grant", first.at("messages").as_array().at(1).at("grant")}, {"key", first.at("key")}};
  }
  // An hour's ticket for kPersonal in this bridge's name on `service`, as the link's claims
  // ask; `change` alters the claims before they are signed.
  bj::value ticket_for(std::string_view service,
                       const std::function<void(local_access::LocalClaims&)>& change = {}) const {
    // Claims count in whole seconds since the Unix epoch, hence the cast.
    const std::uint64_t now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // The defaults describe a ticket that is accepted: issued a minute ago, so a small difference
    // between clocks does no harm, and valid for an hour. A mix ticket names the member Varnel and
    // may write; for the other service the member is "library" and it may only read.
    local_access::LocalClaims claims;
    claims.id = morvel_base::uuid::new_v4();
    claims.browser = std::string(kPersonal);
    claims.service = std::string(service);
    claims.member = service == "mix" ? "Varnel" : "library";
    claims.writable = service == "mix";
    claims.namespace_ = "band";
    claims.issuer = id_;
    claims.issued = now - 60;
    claims.expires = now + 3600;
    // The change comes before the signing, so an altered ticket still has a correct signature. A
    // test can then be sure that it is refused for its claims and not for a broken signature.
    if (change) {
      change(claims);
    }
    const TestPki::Keyed issuer =
        testing::ticket_issuer(pki_, id_, service, service == "mix" ? "admin" : "library");
    return bj::parse(testing::ticket(pki_, issuer, claims).text());
  }
  // One socket of `link` sending `requests`; its messages.
  bj::object session(const bj::object& link, bj::array requests) const {
    // The link supplies the grant and the key, so the same link can be used for socket after
    // socket.
    bj::object plan = link;
    plan["version"] = "h1";
    plan["requests"] = std::move(requests);
    return browser(plan);
  }
  struct Refusal {
    std::string_view name;
    bj::object request;
    std::string_view sentence;
  };
  // Each request alone on a new socket of `link`: the sentence that ends it, and the handler
  // never asked.
  void expect_refusals(const bj::object& link, const std::vector<Refusal>& refusals) const {
    // The counters are compared with their values from before and not with 0, since a test may
    // have sent accepted requests first.
    const int profiles = handler_->profile_calls.load();
    const int lans = handler_->lan_calls.load();
    for (const Refusal& refusal : refusals) {
      SCOPED_TRACE(refusal.name);
      const bj::object result = session(link, bj::array({refusal.request}));
      // The handshake must have reached "ready"; otherwise the error could be about the link and
      // not about the request under test.
      ASSERT_EQ(result.at("messages").as_array().at(2).at("type"), "ready");
      EXPECT_EQ(last_error(result), refusal.sentence);
    }
    EXPECT_EQ(handler_->profile_calls.load(), profiles);
    EXPECT_EQ(handler_->lan_calls.load(), lans);
  }
  // The two builders differ in their path only: a body for "lan" holds a snapshot, one for "cloud"
  // a method with its data.
  static bj::object lan(bj::object body) {
    return {{"path", "member-profile/lan"}, {"body", std::move(body)}};
  }
  static bj::object cloud(bj::object body) {
    return {{"path", "member-profile/cloud"}, {"body", std::move(body)}};
  }
};

// Sends seven accepted requests over one socket and checks what the handler received of each: the
// ticket is taken out of the body and handed over separately, and fields that do not belong to the
// method are dropped.
TEST_F(WebBridgeProfiles, APersonalSetlistLinksRequestsReachTheHandlerInTheirShape) {
  const bj::object link = personal_link({{"writable", false}});
  const bj::value ticket = ticket_for("setlist");
  // A snapshot that makes the body exactly the largest one allowed, written compactly.
  bj::object largest{{"snapshot", {{"pad", ""}}}, {"ticket", ticket}};
  // The body is measured with an empty pad and filled up with a character that JSON does not
  // escape, so each one adds exactly one byte and the total lands on the limit.
  largest["snapshot"].as_object()["pad"] =
      std::string(kMaxProfileMessage - bj::serialize(largest).size(), 'x');
  ASSERT_EQ(bj::serialize(largest).size(), kMaxProfileMessage);
  const std::string huge = "6c7d8e9f-0a1b-4c2d-8e3f-4a5b6c7d8e9f";
  // The same request with the same id is sent twice below. The handler answers it with 600,000
  // bytes, which is more than a profile answer may have.
  const bj::object too_big = {
      {"id", huge},
      {"path", "member-profile/cloud"},
      {"body", {{"ticket", ticket}, {"method", "PUT"}, {"body", {{"huge", true}}}}}};
  const bj::object result = session(
      link,
      bj::array({lan({{"snapshot", nullptr}, {"ticket", ticket}}), lan(largest),
                 cloud({{"ticket", ticket}, {"method", "GET"}, {"body", nullptr}, {"if_match", 7}}),
                 cloud({{"ticket", ticket},
                        {"method", "PUT"},
                        {"body", {{"theme", "donker"}}},
                        {"if_match", "\"3\""}}),
                 too_big, too_big, bj::object{{"path", "library/exchange"}}}));
  const bj::array& messages = result.at("messages").as_array();
  // Three messages of the handshake and seven replies. None of the requests ends the socket, not
  // even the one whose answer is too large.
  ASSERT_EQ(messages.size(), 10u) << bj::serialize(result).substr(0, 2000);
  for (std::size_t i = 3; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].at("type"), "reply");
  }
  EXPECT_EQ(messages[3].at("value"),
            bj::value({{"handed", {{"snapshot", nullptr}}}, {"ticket", true}}));
  EXPECT_TRUE(messages[3].at("endpoints").is_array());
  EXPECT_EQ(messages[4].at("value").at("handed"),
            bj::value({{"snapshot", largest.at("snapshot")}}));
  // GET carries only its method, whatever "if_match" said; PUT its data and "if_match".
  EXPECT_EQ(messages[5].at("value"),
            bj::value({{"request", {{"method", "GET"}}}, {"ticket_browser", kPersonal}}));
  EXPECT_EQ(messages[6].at("value").at("request"),
            bj::value({{"method", "PUT"}, {"body", {{"theme", "donker"}}}, {"if_match", "\"3\""}}));
  EXPECT_TRUE(messages[6].at("endpoints").is_array());
  // 600,000 bytes from the service: refused in a reply of its own, the socket stays open,
  // and the resent id gets the same refusal without asking the handler again.
  EXPECT_EQ(messages[7], bj::value({{"error", "Profielantwoord is te groot"},
                                    {"id", huge},
                                    {"ok", false},
                                    {"type", "reply"}}));
  EXPECT_EQ(messages[8], messages[7]);
  // The last request is an ordinary one, and its success shows that the socket survived both
  // refusals before it.
  EXPECT_EQ(messages[9].at("ok"), true);
  // Three for four "cloud" requests: the GET, the PUT and the first of the two with the large
  // answer. The resend was answered from the stored refusal.
  EXPECT_EQ(handler_->profile_calls.load(), 3);
  EXPECT_EQ(handler_->lan_calls.load(), 2);
}

TEST_F(WebBridgeProfiles, ASetlistLinksProfileRequestsAreRefusedInTheirOrder) {
  const bj::object link = personal_link({{"writable", false}});
  const bj::value ticket = ticket_for("setlist");
  // Signed correctly for another browser, so only the comparison with the link can refuse it.
  const bj::value other_browser = ticket_for("setlist", [](local_access::LocalClaims& c) {
    c.browser = "4c5d6e7f-8091-4a23-b4c5-d6e7f8091a23";
  });
  // With the defaults moved back an hour it was issued at now - 3660 and ended at now - 3600, so
  // it has been invalid for an hour whatever the clock does during the test.
  const bj::value expired = ticket_for("setlist", [](local_access::LocalClaims& c) {
    c.issued -= 3600;
    c.expires = c.issued + 60;
  });
  // The signature is a real one, but made over other claims: it has the right form and fails only
  // when it is checked against this payload.
  bj::value forged = ticket;
  forged.as_object()["signature"] = other_browser.at("signature");
  // One byte above the size that the previous test sees accepted, which together fixes the limit
  // at 307,200 bytes from both sides. The ticket is valid, so the size is the only fault.
  bj::object over{{"snapshot", {{"pad", ""}}}, {"ticket", ticket}};
  over["snapshot"].as_object()["pad"] =
      std::string(kMaxProfileMessage + 1 - bj::serialize(over).size(), 'x');
  bj::object cloud_over{{"ticket", ticket}, {"method", "PUT"}, {"body", {{"pad", ""}}}};
  cloud_over["body"].as_object()["pad"] =
      std::string(kMaxProfileMessage + 1 - bj::serialize(cloud_over).size(), 'x');
  // Shared by the "lan" and "cloud" rows with the expired ticket: both paths answer with the same
  // sentence here, though they differ for a ticket that is no record.
  const std::string_view kExpired = "Lokaal toegangsticket verlopen of voor een andere band/mix";
  // A missing field and a field of the wrong type are different faults: without "method" the shape
  // is refused, with a number as method the method is. Methods are compared exactly, so "get" is
  // refused like DELETE. A GET must have null as its body, and even an empty object is too much.
  // An "if_match" that is a number is refused with PUT, while the previous test shows that GET
  // ignores it.
  expect_refusals(
      link,
      {
          {"lan with a note", lan({{"snapshot", nullptr}, {"ticket", ticket}, {"note", 1}}),
           "Ongeldig profielbericht"},
          {"lan without snapshot", lan({{"ticket", ticket}}), "Ongeldig profielbericht"},
          {"lan of 307,201 bytes", lan(over), "Profielbericht is te groot"},
          {"lan snapshot an array", lan({{"snapshot", bj::array({1})}, {"ticket", ticket}}),
           "Profielsnapshot ongeldig"},
          {"lan without ticket", lan({{"snapshot", nullptr}}), "Lokaal Diredaditicket ontbreekt"},
          {"lan ticket no record", lan({{"snapshot", nullptr}, {"ticket", {{"payload", "x"}}}}),
           "Lokaal Diredaditicket ongeldig"},
          {"lan ticket expired", lan({{"snapshot", nullptr}, {"ticket", expired}}), kExpired},
          {"lan ticket forged", lan({{"snapshot", nullptr}, {"ticket", forged}}),
           "Handtekening klopt niet"},
          {"lan ticket of another browser", lan({{"snapshot", nullptr}, {"ticket", other_browser}}),
           "Diredaditicket hoort niet bij deze eigen webkoppeling"},
          {"cloud with context",
           cloud({{"ticket", ticket}, {"method", "GET"}, {"body", nullptr}, {"context", 1}}),
           "Ongeldig profielbericht"},
          {"cloud without method", cloud({{"ticket", ticket}, {"body", nullptr}}),
           "Ongeldig profielbericht"},
          {"cloud of 307,201 bytes", cloud(cloud_over), "Profielbericht is te groot"},
          {"cloud ticket no record",
           cloud({{"ticket", {{"payload", "x"}}}, {"method", "GET"}, {"body", nullptr}}),
           "Lokaal toegangsticket ongeldig"},
          {"cloud ticket expired",
           cloud({{"ticket", expired}, {"method", "GET"}, {"body", nullptr}}), kExpired},
          {"cloud ticket of another browser",
           cloud({{"ticket", other_browser}, {"method", "GET"}, {"body", nullptr}}),
           "Profielticket hoort niet bij deze eigen webkoppeling"},
          {"cloud method a number", cloud({{"ticket", ticket}, {"method", 1}, {"body", nullptr}}),
           "Profielmethode ontbreekt"},
          {"cloud DELETE", cloud({{"ticket", ticket}, {"method", "DELETE"}, {"body", nullptr}}),
           "Alleen GET en PUT zijn beschikbaar"},
          {"cloud lower-case get",
           cloud({{"ticket", ticket}, {"method", "get"}, {"body", nullptr}}),
           "Alleen GET en PUT zijn beschikbaar"},
          {"cloud GET with data",
           cloud({{"ticket", ticket}, {"method", "GET"}, {"body", bj::object()}}),
           "GET bevat geen profielgegevens"},
          {"cloud PUT without data",
           cloud({{"ticket", ticket}, {"method", "PUT"}, {"body", nullptr}}),
           "Profielgegevens ontbreken"},
          {"cloud PUT if_match a number",
           cloud({{"ticket", ticket}, {"method", "PUT"}, {"body", {{"a", 1}}}, {"if_match", 7}}),
           "If-Match is ongeldig"},
      });
  // A writable link is no personal one, before its ticket is looked at.
  expect_refusals(personal_link({}),
                  {{"writable setlist link", lan({{"snapshot", nullptr}, {"ticket", ticket}}),
                    "Diredadiprofiel vereist een persoonlijke koppeling"}});
}

// On a mix link the member named at the pairing decides whose snapshot may pass. The "lan"
// requests therefore come without a ticket, while "cloud" still needs one that names the same
// member and browser.
TEST_F(WebBridgeProfiles, AMixLinksOwnMemberExchangesItsSnapshotAndOnlyThat) {
  // Replaces the setlist bridge that SetUp started. The link and the ticket must be made after
  // this, as they belong to the new bridge.
  start("mix");
  const bj::object link = personal_link({{"member", "Varnel"}});
  const bj::value ticket = ticket_for("mix");
  // The snapshot's label, band and member must match for it to be accepted; "theme" stands for the
  // profile data, which is handed on as it is.
  const bj::object own{
      {"protocol", kProtocol}, {"namespace", "band"}, {"member", "Varnel"}, {"theme", "donker"}};
  const bj::object result =
      session(link, bj::array({lan({{"snapshot", nullptr}}), lan({{"snapshot", own}}),
                               cloud({{"ticket", ticket}, {"method", "GET"}, {"body", nullptr}})}));
  const bj::array& messages = result.at("messages").as_array();
  // Three messages of the handshake and three replies. The handler saw no ticket with the first of
  // them, which is the normal case for this link.
  ASSERT_EQ(messages.size(), 6u) << bj::serialize(result).substr(0, 2000);
  EXPECT_EQ(messages[2].at("member"), "Varnel");
  EXPECT_EQ(messages[3].at("value"),
            bj::value({{"handed", {{"snapshot", nullptr}}}, {"ticket", false}}));
  EXPECT_EQ(messages[4].at("value").at("handed"), bj::value({{"snapshot", own}}));
  EXPECT_EQ(messages[5].at("value"),
            bj::value({{"request", {{"method", "GET"}}}, {"ticket_browser", kPersonal}}));

  // Copies the accepted snapshot and changes a single field, so each refusal below can be laid to
  // that field.
  const auto snapshot = [&](std::string_view key, bj::value value) {
    bj::object changed = own;
    changed[key] = std::move(value);
    return lan({{"snapshot", std::move(changed)}});
  };
  const std::string_view kOther = "Profielsnapshot hoort bij een andere persoonlijke gebruiker";
  bj::object unlabelled = own;
  unlabelled.erase("protocol");
  // The first row has a ticket that is null, and its mere presence is enough for the refusal. The
  // rows after it each make the snapshot differ in one point from the accepted one, also by a
  // missing label or a wrapping array, and all get the same sentence. The last row has a properly
  // signed ticket for another member than the link's.
  expect_refusals(
      link,
      {
          {"ticket null", lan({{"snapshot", nullptr}, {"ticket", nullptr}}),
           "Mixprofiel vereist de eigen gekoppelde gebruiker"},
          {"snapshot of Harlo", snapshot("member", "Harlo"), kOther},
          {"snapshot of another band", snapshot("namespace", "other"), kOther},
          {"namespace a number", snapshot("namespace", 1), kOther},
          {"older protocol", snapshot("protocol", "morvel-member-profile-lan-0"), kOther},
          {"no protocol", lan({{"snapshot", unlabelled}}), kOther},
          {"snapshot an array", lan({{"snapshot", bj::array({own})}}), kOther},
          {"cloud ticket of Harlo",
           cloud({{"ticket",
                   ticket_for("mix", [](local_access::LocalClaims& c) { c.member = "Harlo"; })},
                  {"method", "GET"},
                  {"body", nullptr}}),
           "Profielticket hoort niet bij deze eigen webkoppeling"},
      });
  // The right member is not enough: a mix link must also be writable, the opposite of the setlist
  // link, which counts as personal only when it is read-only.
  expect_refusals(personal_link({{"member", "Varnel"}, {"writable", false}}),
                  {{"read-only mix link", lan({{"snapshot", nullptr}}),
                    "Mixprofiel vereist de eigen gekoppelde gebruiker"}});
}

}  // namespace
}  // namespace morvel_browser_bridge::server
