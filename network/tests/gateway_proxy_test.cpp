// The local proxy on real loopback sockets: its fixed answers byte for byte, the header rules,
// the relay through a test egress, and hostile heads.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "network/src/gateway.h"
#include "network/src/proxy_head.h"
#include "network/tests/gateway_fixture.h"
#include "test_support/temp_folder.h"

namespace morvel_network::gateway {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using morvel_test_support::TempFolder;
using namespace testing;

constexpr std::string_view k407 = proxy_head::kAuthenticationRequired;
constexpr std::string_view k403 = proxy_head::kRefused;
constexpr std::string_view k503 = proxy_head::kTunnelFailed;
constexpr std::string_view k200 = proxy_head::kTunnelOpen;

// Starts no gateway by itself: each test first prepares its egress, band file or options and then
// calls start().
class GatewayProxy : public ::testing::Test {
 protected:
  void start(Options options = test_options()) {
    gateway_ = std::move(Gateway::start_detached(dir_.path(), egress_, std::move(options))).value();
  }
  void TearDown() override {
    // Empty when a test failed before its start. The test's own streams are already destroyed
    // here, so their connections can end.
    if (gateway_ != nullptr) {
      // Every connection thread has ended: none is left behind.
      EXPECT_TRUE(eventually([&] { return gateway_->threads() == 0; }));
      gateway_->stop();
    }
  }
  // Uses a new connection for each request and returns when the proxy closes it, or after
  // converse's five seconds.
  std::string ask(std::string_view bytes) {
    tcp::Stream stream = dial(*gateway_);
    return converse(stream, bytes);
  }

  TempFolder dir_{"gateway-proxy"};
  std::shared_ptr<LoopbackEgress> egress_ = std::make_shared<LoopbackEgress>();
  std::shared_ptr<Gateway> gateway_;
};

TEST_F(GatewayProxy, AsksForTheCredentialUnlessOneLineCarriesItExactly) {
  start();
  const std::string good = proxy_head::credential(gateway_->password());
  // The scheme and its space take 6 characters. 96 characters of Base64 hold at most 72 bytes, 64
  // of which are the password.
  ASSERT_EQ(good.size(), 6u + 96u);
  const std::string status = "GET /morvel-status HTTP/1.1\r\n";
  struct Case {
    std::string lines;
    bool authenticated;
  };
  // The scheme must match in case, while the header name may be in any case and spaces around the
  // value are ignored. A wrong line ahead of the right one does no harm.
  const Case cases[] = {
      {"", false},
      {"Proxy-Authorization: " + proxy_head::credential(std::string(64, '0')) + "\r\n", false},
      {"Proxy-Authorization: basic" + good.substr(5) + "\r\n", false},
      {"Proxy-Authorisation: " + good + "\r\n", false},
      {"Proxy-Authorization:" + good + "\r\n", true},
      {"PROXY-AUTHORIZATION:   " + good + "  \r\n", true},
      {"Proxy-Authorization: Basic xyz\r\nProxy-Authorization: " + good + "\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string answer = ask(status + c.lines + "Connection: close\r\n\r\n");
    if (c.authenticated) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    } else {
      EXPECT_EQ(answer, k407);
      // The expected text is the proxy's own constant, so the number is what catches a change to
      // that constant.
      EXPECT_EQ(answer.size(), 126u);
    }
  }
}

TEST_F(GatewayProxy, ServesTheStatusPageWithOnRequest) {
  start();
  const std::string answer = ask("GET /morvel-status HTTP/1.1\r\n" + authorization(*gateway_) +
                                 "Connection: close\r\n\r\n");
  const std::size_t split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  const std::string body = answer.substr(split + 4);
  // The length is computed from the body that arrived, so a page cut short would not match its
  // header.
  EXPECT_EQ(answer.substr(0, split + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  const bj::value page = morvel_base::json::parse(body, 65'536).value();
  EXPECT_EQ(body, morvel_base::json::canonical_text(page));
  // A field added to the status page has to be counted here as well.
  EXPECT_EQ(page.as_object().size(), 14u);
  EXPECT_EQ(page.at("on_request"), false);
  EXPECT_EQ(page.at("band_paired"), false);

  // The status line alone decides: a head cut off at 4096 bytes still gets the page.
  std::string long_head = "GET /morvel-status HTTP/1.1\r\n" + authorization(*gateway_) + "X-Fill: ";
  long_head.resize(proxy_head::kMaxHead, 'x');
  EXPECT_TRUE(ask(long_head).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(GatewayProxy, RefusesEveryOtherRequestAndHeaderWith403) {
  start();
  const std::string auth = authorization(*gateway_);
  // A valid CONNECT line and credential, but no blank line within the limit. The status page is
  // still served for such a head; a tunnel is not.
  std::string cut = "CONNECT app.morvel.nl:443 HTTP/1.1\r\n" + auth + "X-Fill: ";
  cut.resize(proxy_head::kMaxHead, 'x');
  // Every head carries the right credential, so a 403 here is about the request or its headers. A
  // length of 00 is refused although its value is zero.
  const std::vector<std::string> refused = {
      "GET /morvel-status HTTP/1.0\r\n" + auth + "\r\n",
      "POST /morvel-status HTTP/1.1\r\n" + auth + "\r\n",
      "connect app.morvel.nl:443 HTTP/1.1\r\n" + auth + "\r\n",
      "CONNECT app.morvel.nl:80 HTTP/1.1\r\n" + auth + "\r\n",
      "CONNECT example.org:443 HTTP/1.1\r\n" + auth + "\r\n",
      "CONNECT app.morvel.nl:443 HTTP/1.0\r\n" + auth + "\r\n",
      " CONNECT app.morvel.nl:443 HTTP/1.1\r\n" + auth + "\r\n",
      connect_head(*gateway_, "X-Long: a\r\n  folded\r\n"),
      connect_head(*gateway_, "X-Long: a\r\n\tfolded\r\n"),
      connect_head(*gateway_, "Transfer-Encoding: chunked\r\n"),
      connect_head(*gateway_, "TRANSFER-ENCODING: identity\r\n"),
      connect_head(*gateway_, "Content-Length: 00\r\n"),
      connect_head(*gateway_, "content-length: 12\r\n"),
      cut,
  };
  for (const std::string& head : refused) {
    SCOPED_TRACE(head.substr(0, 120));
    const std::string answer = ask(head);
    EXPECT_EQ(answer, k403);
    EXPECT_EQ(answer.size(), 64u);
  }
  // Allowed lengths pass the checks and meet the egress (here: no route at all).
  for (const std::string_view extra : {"Content-Length: 0\r\n", "Content-Length:   0  \r\n"}) {
    EXPECT_EQ(ask(connect_head(*gateway_, extra)), k503);
  }
  // Two calls for the two allowed heads: none of the refused ones got as far as the egress.
  EXPECT_EQ(egress_->direct_calls.load(), 2);
}

TEST_F(GatewayProxy, RefusesTunnelsWhileSuspendedButStillShowsItsStatus) {
  start();
  gateway_->suspend(true);
  // The head is valid, so the suspension is the only reason for this answer. After resuming, the
  // same head gets 503 because no route is set.
  EXPECT_EQ(ask(connect_head(*gateway_)), k403);
  EXPECT_TRUE(ask("GET /morvel-status HTTP/1.1\r\n" + authorization(*gateway_) + "\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(egress_->direct_calls.load(), 0);
  gateway_->suspend(false);
  EXPECT_EQ(ask(connect_head(*gateway_)), k503);
}

TEST_F(GatewayProxy, OpensTheTunnelAndRelaysPipelinedBytesBothWays) {
  Upstream upstream;
  egress_->direct_port = upstream.port();
  start();
  tcp::Stream client = dial(*gateway_);
  write_text(client, connect_head(*gateway_) + "client hello");  // Pipelined after the head.
  // Reads exactly the length of the answer, so that no relayed byte is taken along with it.
  EXPECT_EQ(read_some_bytes(client, k200.size()), k200);
  std::optional<tcp::Stream> server = upstream.next();
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(read_some_bytes(*server, 12), "client hello");
  write_text(*server, "server hello");
  EXPECT_EQ(read_some_bytes(client, 12), "server hello");
  EXPECT_TRUE(gateway_->status().at("transferring").as_bool());
  EXPECT_TRUE(gateway_->direct_ok());
  EXPECT_FALSE(gateway_->via_bridge());
  server.reset();  // The service host ends: the relay ends and the client is closed.
  EXPECT_TRUE(closed(client));
  // The client can see the close a moment before the status has changed, hence the polling.
  EXPECT_TRUE(eventually([&] { return !gateway_->status().at("transferring").as_bool(); }));
  EXPECT_EQ(gateway_->status().at("requests_today"), 0);  // The direct route is not metered.
}

TEST_F(GatewayProxy, CutsARelayAtItsBudget) {
  Upstream upstream;
  egress_->direct_port = upstream.port();
  Options options = test_options();
  // Short enough to run out well within the five seconds that closed() waits.
  options.relay_budget = 200ms;
  start(std::move(options));
  tcp::Stream client = dial(*gateway_);
  write_text(client, connect_head(*gateway_));
  EXPECT_EQ(read_some_bytes(client, k200.size()), k200);
  // Kept until the end of the test: dropping it would close the far end and end the relay for
  // another reason.
  std::optional<tcp::Stream> server = upstream.next();
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE(closed(client));  // Both still open, but the budget has passed.
}

TEST_F(GatewayProxy, DirectOnlyAnswers503WithoutTryingTheBridge) {
  Upstream provider;  // A listed provider that must not be dialled.
  start();
  // With a band and a listed provider in place, the header is what keeps the bridge out, not a
  // lack of either.
  write_band(dir_.path(), key_text('b'));
  gateway_->set_candidates_for_tests({{"p", "e", "127.0.0.1", provider.port()}});
  const std::string answer = ask(connect_head(*gateway_, "X-Morvel-Direct-Only: 1\r\n"));
  EXPECT_EQ(answer, k503);
  EXPECT_EQ(answer.size(), 74u);
  EXPECT_FALSE(gateway_->direct_ok());
  // The answer is already in, so a connection to the provider would have been made by now; the
  // short wait allows for the accepting thread.
  EXPECT_FALSE(provider.next(200ms).has_value());
}

TEST_F(GatewayProxy, NeverWritesA503AfterTheTunnelOpened) {
  // Sharing on with a mobile route that takes longer than the whole budget: the relay cannot
  // start after the tunnel-open answer went out.
  Upstream upstream;
  // A failing direct route leaves the mobile one, whose 50 ms are five times the budget of 10 ms
  // set below.
  struct SlowMobile final : Egress {
    std::uint16_t port = 0;
    Result<tcp::Stream> mobile() override {
      std::this_thread::sleep_for(50ms);
      return tcp::connect("127.0.0.1", port, 2s);
    }
    void release_mobile() override {}
    Result<tcp::Stream> direct() override {
      return morvel_base::Error("Geen internet en geen brug");
    }
  };
  auto slow = std::make_shared<SlowMobile>();
  slow->port = upstream.port();
  Options options = test_options();
  options.relay_budget = 10ms;
  write_band(dir_.path(), key_text('c'));
  gateway_ = std::move(Gateway::start_detached(dir_.path(), slow, std::move(options))).value();
  // set_enabled(true) is refused outside Android, so the test forces sharing on.
  gateway_->force_sharing_for_tests();
  tcp::Stream client = dial(*gateway_);
  // The whole answer is compared, so even one byte after the tunnel-open text would fail.
  EXPECT_EQ(converse(client, connect_head(*gateway_)), k200);  // And then only the close.
}

TEST_F(GatewayProxy, AnswersOrClosesHostileHeadsWithinTheDeadline) {
  start(test_options(nullptr, 500ms));
  std::string no_end(proxy_head::kMaxHead + 100, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;
  };
  // The overlong head gets 407 because it holds no credential. Invalid UTF-8 is closed without a
  // word although its credential is right, and so are heads that never finish.
  const Case cases[] = {
      {"no end within 4096 bytes", no_end, std::string(k407)},
      {"invalid UTF-8",
       "GET /morvel-status HTTP/1.1\r\nX: \xff\xfe\r\n" + authorization(*gateway_) + "\r\n", ""},
      {"folded header", connect_head(*gateway_, "X-A: 1\r\n folded\r\n"), std::string(k403)},
      {"silent after a part", "CONNECT app.morvel.nl:443 HTTP/1.1\r\n", ""},
      {"nothing at all", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(c.bytes), c.answer);
    // An empty answer alone proves nothing, as converse also returns one when its five seconds
    // pass in silence. Ending within three shows that the proxy closed the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
  // A sender that trickles a byte every 50 ms is cut off at the head's deadline.
  tcp::Stream slow = dial(*gateway_);
  const auto started = std::chrono::steady_clock::now();
  bool open = true;
  // Up to 100 bytes at 50 ms make five seconds, ten times the deadline. If every byte renewed the
  // deadline, the time check at the end would fail.
  for (int i = 0; i < 100 && open; ++i) {
    open =
        slow.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1))
            .has_value();
    std::this_thread::sleep_for(50ms);
    pollfd waiting{slow.fd(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) > 0) {
      break;  // The proxy has closed.
    }
  }
  EXPECT_TRUE(closed(slow));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(GatewayProxy, AnswersTheAppsOwnConnectWhileSilentClientsWait) {
  // Deadlines far beyond the test: the app is not answered because the silent ones gave up.
  Options options = test_options(nullptr, 30'000ms);
  options.first_byte_deadline = 30'000ms;
  start(std::move(options));
  // The first count just fills the places; with the second, silent clients already have to push
  // each other out before the app arrives.
  for (const std::size_t count : {kHeadPlaces, 3 * kHeadPlaces}) {
    SCOPED_TRACE(count);
    std::vector<tcp::Stream> silent;
    for (std::size_t i = 0; i < count; ++i) {
      silent.push_back(dial(*gateway_));
    }
    // Makes sure that the app meets full places. Even with three times as many clients, the number
    // of threads stops at kHeadPlaces.
    ASSERT_TRUE(eventually([&] { return gateway_->threads() == kHeadPlaces; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(connect_head(*gateway_)), k503);  // Here: no route, but an answer.
    EXPECT_TRUE(ask("GET /morvel-status HTTP/1.1\r\n" + authorization(*gateway_) + "\r\n")
                    .starts_with("HTTP/1.1 200 OK\r\n"));
    // With deadlines of 30 seconds, an answer within one cannot come from a silent client timing
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Those that waited longest made room: the app's two and then the rest.
    EXPECT_TRUE(closed(silent.front()));
  }
  // One CONNECT in each of the two rounds; the status page needs no route.
  EXPECT_EQ(egress_->direct_calls.load(), 2);
}

TEST_F(GatewayProxy, ClosesAConnectionThatSaysNothingAtItsFirstByteDeadline) {
  Options options = test_options(nullptr, 30'000ms);
  options.first_byte_deadline = 300ms;
  start(std::move(options));
  tcp::Stream silent = dial(*gateway_);
  tcp::Stream started = dial(*gateway_);
  // An unfinished request line is enough to count as a head that has begun.
  write_text(started, "CONNECT app.morvel.nl");
  EXPECT_TRUE(closed(silent));
  // A head that has begun has the head's own deadline.
  pollfd waiting{started.fd(), POLLIN, 0};
  // Zero means nothing to read and no close. The silent connection is gone by now, so the 300 ms
  // have passed for this one too.
  EXPECT_EQ(::poll(&waiting, 1, 500), 0);
  write_text(started, std::string(":443 HTTP/1.1\r\n") + authorization(*gateway_) + "\r\n");
  // Writes nothing more and only collects the answer to the head completed above.
  EXPECT_EQ(converse(started, ""), k503);
}

TEST_F(GatewayProxy, AuthenticatedConnectionsHaveSixteenSlots) {
  Upstream upstream;
  egress_->direct_port = upstream.port();
  start();
  std::vector<tcp::Stream> relays;
  for (std::uint64_t i = 0; i < kProxyThreadLimit; ++i) {
    relays.push_back(dial(*gateway_));
    write_text(relays.back(), connect_head(*gateway_));
    // Waiting for the answer makes sure this connection has its slot before the next one dials.
    EXPECT_EQ(read_some_bytes(relays.back(), k200.size()), k200);
  }
  // The seventeenth passes its check and is closed at once, unanswered; waiting heads are
  // not held up by the busy slots.
  EXPECT_EQ(ask(connect_head(*gateway_)), "");
  tcp::Stream waiting = dial(*gateway_);
  // The waiting head has a thread of its own on top of the full slots.
  EXPECT_TRUE(eventually([&] { return gateway_->threads() == kProxyThreadLimit + 1; }));
  relays.clear();
  // Closing the clients ends their relays; the one thread left belongs to the waiting head, which
  // can now take a free slot.
  EXPECT_TRUE(eventually([&] { return gateway_->threads() == 1; }));
  write_text(waiting, connect_head(*gateway_));
  EXPECT_EQ(read_some_bytes(waiting, k200.size()), k200);
}

// The threads of this process that a gateway starts: its loop, its connections and their relays.
int gateway_threads() {
  // Linux keeps at most 15 characters of a thread name, and the longest here has exactly 15. A
  // longer name would never match.
  const std::set<std::string> names = {"morvel-gateway", "morvel-proxy", "morvel-tunnel",
                                       "morvel-pipe-up", "morvel-pipe-dog"};
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ends during the scan leaves the name empty, which matches nothing.
    std::getline(comm, name);
    count += names.contains(name) ? 1 : 0;
  }
  return count;
}

TEST_F(GatewayProxy, StopJoinsTheLoopAndEveryConnectionThreadWithConnectionsOpen) {
  Upstream upstream;
  egress_->direct_port = upstream.port();
  Options options = test_options(nullptr, 30'000ms);
  // Both deadlines lie far beyond the test, so only stop() can end the silent connections.
  options.first_byte_deadline = 30'000ms;
  // Taken before the start, so that the later counts can be compared with it.
  const int before = gateway_threads();
  start(std::move(options));
  std::vector<tcp::Stream> relays;
  // Holds the upstream ends open; otherwise the relays would end before stop() is called.
  std::vector<std::optional<tcp::Stream>> far_ends;
  std::vector<tcp::Stream> silent;
  for (int i = 0; i < 3; ++i) {
    relays.push_back(dial(*gateway_));
    write_text(relays.back(), connect_head(*gateway_));
    ASSERT_EQ(read_some_bytes(relays.back(), k200.size()), k200);
    far_ends.push_back(upstream.next());
    ASSERT_TRUE(far_ends.back().has_value());
    silent.push_back(dial(*gateway_));
  }
  ASSERT_TRUE(eventually([&] { return gateway_->threads() == 6; }));
  // The loop, six connections and two threads for each of the three relays.
  EXPECT_TRUE(eventually([&] { return gateway_threads() == before + 1 + 6 + 3 * 2; }));

  // TearDown calls stop() once more, so a second call has to be harmless.
  gateway_->stop();
  // Checked without polling: the threads must be gone by the time stop() returns.
  EXPECT_EQ(gateway_->threads(), 0u);
  EXPECT_EQ(gateway_threads(), before);
  for (tcp::Stream& client : relays) {
    EXPECT_TRUE(closed(client));
  }
  for (tcp::Stream& client : silent) {
    EXPECT_TRUE(closed(client));
  }
}

// Calls pipe_plain without a gateway. Both streams are open connections, which leaves the budget
// as the reason for the error.
TEST(GatewayPipePlain, RefusesAZeroBudget) {
  Upstream upstream;
  tcp::Stream a = std::move(tcp::connect("127.0.0.1", upstream.port(), 2s)).value();
  tcp::Stream b = std::move(tcp::connect("127.0.0.1", upstream.port(), 2s)).value();
  const Result<wire::Counts> counts = pipe_plain(std::move(a), std::move(b), 0s);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error(), "Tunnel gesloten");
}

}  // namespace
}  // namespace morvel_network::gateway
