// HTTPS clients set up through the gateway: the endpoint file at its fixed place, the status
// probe, transport_status, and libcurl handles through configure_kind against a real proxy.
#include "network/src/gateway_client.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "network/src/gateway.h"
#include "network/src/proxy_head.h"
#include "network/src/updates.h"
#include "network/tests/gateway_fixture.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_network::gateway {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;
using namespace testing;

// The whole answer of transport_status when a valid endpoint file is there but the status probe
// gets no usable answer. Tests compare it whole, so the sentence and on_request count too; without
// an endpoint file on_request is false and there is no error.
const bj::value kUnreachable = bj::object{{"available", false},
                                          {"error", "Open Diredadi om de internetbrug te vinden"},
                                          {"on_request", true}};

// A home folder of the test's own, with the endpoint file at its fixed place.
class Home {
 public:
  // XDG_DATA_HOME is cleared for the life of the object, since a value from the surrounding
  // environment could move the data folder away from the place below HOME that place() names.
  Home() : home_("HOME", folder_.path().string()), data_home_("XDG_DATA_HOME", std::nullopt) {
    fs::create_directories(place().parent_path());
  }
  fs::path place() const {
    return folder_.path() / ".local/share/nl.morvel.setlist/gateway-client.json";
  }
  // The temporary stream truncates the old text and closes at the end of the statement, so a read
  // right after it sees the new text complete.
  void write(std::string_view text) const { std::ofstream(place()) << text; }
  void point_at(std::uint16_t port, std::string_view password) const {
    write(endpoint_text(password, port));
  }

 private:
  // Declared before the two environment settings: its path is needed to build home_, and on
  // destruction HOME is put back before the folder goes.
  TempFolder folder_{"gateway-home"};
  ScopedEnv home_;
  ScopedEnv data_home_;
};

// A proxy played by hand: answers the status probe with `status`, records every CONNECT head
// and refuses it.
class FakeProxy {
 public:
  // Port 0 lets the system pick a free port. The thread starts in the constructor body, when the
  // members it uses have all been built.
  explicit FakeProxy(std::string status)
      : listener_(std::move(tcp::Listener::bind_loopback(0)).value()), status_(std::move(status)) {
    thread_ = std::thread([this] {
      for (;;) {
        // accept() failing is the only way out of this loop; the destructor's shutdown brings it
        // about.
        Result<tcp::Accepted> accepted = listener_.accept();
        if (!accepted.has_value()) {
          return;
        }
        const auto by = std::chrono::steady_clock::now() + 5s;
        // A client that sends no complete head within 5 s is dropped and the next one is served.
        // Connections are handled one at a time, so heads are stored in the order of arrival.
        const std::optional<std::string> head = proxy_head::read(accepted->stream, by, by);
        if (!head.has_value()) {
          continue;
        }
        if (head->starts_with("GET /morvel-status")) {
          write_text(accepted->stream, status_);
        } else {
          // The head is stored before the refusal goes out. A client that has seen the refusal can
          // therefore count on its head being in connects(), without waiting.
          const std::lock_guard guard(lock_);
          connects_.push_back(*head);
          write_text(accepted->stream, proxy_head::kRefused);
        }
      }
    });
  }
  ~FakeProxy() {
    // Shutdown comes first because it ends the blocked accept(); a join before it would wait
    // forever.
    listener_.shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  // Hands out a copy made under the lock, so a test can index it while the thread goes on
  // recording.
  std::vector<std::string> connects() {
    const std::lock_guard guard(lock_);
    return connects_;
  }

 private:
  tcp::Listener listener_;
  std::string status_;
  std::mutex lock_;
  std::vector<std::string> connects_;  // Guarded by lock_.
  std::thread thread_;
};

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Runs one GET of `url` with the set-up of configure_kind; answers whether a proxy was set.
bool fetch_through(std::string_view url, bool duvo, bool direct_only) {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  // A string_view need not end in a null byte, which curl_easy_setopt needs, hence the copy.
  const std::string address(url);
  curl_easy_setopt(handle.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_PROXY, "");
  // Both limits keep a silent proxy from holding up a test for more than 3 s.
  curl_easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT_MS, 3000L);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, 3000L);
  // Keeps libcurl from using signals for its timeouts, as these tests run several threads.
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  const ProxySetup setup = configure_kind(handle.get(), url, duvo, direct_only);
  // Without a proxy nothing is sent at all, so no test reaches out to the real host of the URL.
  if (setup.proxied()) {
    (void)curl_easy_perform(handle.get());  // The proxy refuses: only its view counts.
  }
  return setup.proxied();
}

TEST(GatewayEndpoint, IsReadFromItsFixedPlaceOnlyWhenValid) {
  const Home home;
  EXPECT_FALSE(read_endpoint().has_value());
  const std::string password(64, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  std::string large = endpoint_text(password, 40000);
  // Spaces after the object leave the JSON valid, so only the length separates these two: 2048
  // bytes are read, 2049 are not.
  large.resize(2049, ' ');
  std::string largest = endpoint_text(password, 40000);
  largest.resize(2048, ' ');
  // Ports start at 1024 and must be written as integers: 4e4 equals 40000 but is refused, and
  // 65536 is one past the 16-bit range. The password must be 64 hex digits of either case, so 63
  // digits, or 63 and a "g", fail.
  const Case cases[] = {
      {endpoint_text(password, 40000), true},
      {largest, true},
      {large, false},
      {endpoint_text(password, 1024), true},
      {endpoint_text(password, 1023), false},
      {R"({"password":")" + password + R"(","port":65536})", false},
      {R"({"password":")" + password + R"(","port":4e4})", false},
      {endpoint_text(std::string(63, 'a'), 40000), false},
      {endpoint_text(std::string(63, 'a') + "g", 40000), false},
      {endpoint_text(std::string(64, 'F'), 40000), true},
      {"{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 90));
    home.write(c.text);
    const std::optional<Endpoint> endpoint = read_endpoint();
    ASSERT_EQ(endpoint.has_value(), c.valid);
  }
  home.write(endpoint_text(std::string(64, 'F'), 40000));
  EXPECT_EQ(read_endpoint()->proxy_url, "http://127.0.0.1:40000");
  EXPECT_EQ(read_endpoint()->password, std::string(64, 'F'));  // Sent as it stands.
  // The file on disk is still valid; only the way to find it is gone. This object is destroyed
  // before `home`, so HOME goes back in steps.
  const ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(read_endpoint().has_value());
}

TEST(GatewayTransportStatus, TellsNoGatewayADeadOneAndALiveOne) {
  const Home home;
  // No endpoint file at all: not an error, and no proxy for the client either.
  EXPECT_EQ(transport_status(), (bj::object{{"available", false}, {"on_request", false}}));
  EXPECT_FALSE(fetch_through("https://app.morvel.nl/x", false, false));

  // Binding and then letting go of a port gives a number on which nothing listens, so the probe's
  // connect fails although the endpoint file is valid.
  std::uint16_t dead_port = 0;
  {
    const tcp::Listener closed_again = std::move(tcp::Listener::bind_loopback(0)).value();
    dead_port = closed_again.port();
  }
  home.point_at(dead_port, std::string(64, 'a'));
  EXPECT_EQ(transport_status(), kUnreachable);
  EXPECT_FALSE(fetch_through("https://app.morvel.nl/x", false, false));

  const TempFolder dir("gateway-client");
  std::shared_ptr<Gateway> live =
      std::move(
          Gateway::start_detached(dir.path(), std::make_shared<LoopbackEgress>(), test_options()))
          .value();
  home.point_at(live->proxy_port(), live->password());
  // For a live gateway the answer is the gateway's own status with on_request added as false.
  bj::value expected = live->status();
  expected.as_object()["on_request"] = false;
  EXPECT_EQ(transport_status(), expected);
  // The same proxy with the password in capitals answers 407: no proxy for the client.
  std::string capitals = live->password();
  // A password in capitals still passes the check of the endpoint file, so this failure comes from
  // the proxy, which compares the letters as they stand.
  for (char& c : capitals) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  home.point_at(live->proxy_port(), capitals);
  EXPECT_EQ(transport_status(), kUnreachable);
  EXPECT_FALSE(fetch_through("https://app.morvel.nl/x", false, false));
  live->stop();
}

TEST(GatewayTransportStatus, CountsAnAnswerWithoutABodyOrJsonAsUnreachable) {
  const Home home;
  // The first answer stops before the blank line that ends the headers; the second has a body that
  // is not JSON. Each turn has its own proxy and port, so the endpoint file is written again.
  for (const std::string answer :
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "HTTP/1.1 200 OK\r\n\r\nno json"}) {
    FakeProxy proxy(answer);
    home.point_at(proxy.port(), std::string(64, 'a'));
    EXPECT_EQ(transport_status(), kUnreachable);
  }
  // Spaces before "{}" are valid JSON, so it is the size of the body that makes this answer fail.
  FakeProxy oversized("HTTP/1.1 200 OK\r\n\r\n" + std::string(70'000, ' ') + "{}");
  home.point_at(oversized.port(), std::string(64, 'a'));
  EXPECT_EQ(transport_status(), kUnreachable);
}

TEST(GatewayConfigure, SendsTheMarksAndTheCredentialWithTheConnect) {
  const Home home;
  FakeProxy proxy("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}");
  const std::string password(64, 'c');
  home.point_at(proxy.port(), password);
  // The endpoint is live here, yet a plain http address gets no proxy. It leaves no CONNECT
  // behind, which is why two heads are expected below and not three.
  EXPECT_FALSE(fetch_through("http://app.morvel.nl/plain", true, true));  // HTTPS only.
  ASSERT_TRUE(fetch_through("https://app.morvel.nl/x", true, true));
  ASSERT_TRUE(fetch_through("https://app.morvel.nl/y", false, false));
  const std::vector<std::string> heads = proxy.connects();
  ASSERT_EQ(heads.size(), 2u);
  for (const std::string& head : heads) {
    EXPECT_TRUE(head.starts_with("CONNECT app.morvel.nl:443 HTTP/1.1\r\n")) << head;
    EXPECT_TRUE(proxy_head::authenticated(head, proxy_head::credential(password))) << head;
  }
  // The heads follow the order of the calls: heads[0] belongs to /x, asked with both flags set,
  // and heads[1] to /y, asked with neither.
  EXPECT_TRUE(proxy_head::has_mark(heads[0], proxy_head::kDuvoMark)) << heads[0];
  EXPECT_TRUE(proxy_head::has_mark(heads[0], proxy_head::kDirectOnlyMark)) << heads[0];
  EXPECT_FALSE(proxy_head::has_mark(heads[1], proxy_head::kDuvoMark));
  EXPECT_FALSE(proxy_head::has_mark(heads[1], proxy_head::kDirectOnlyMark));
}

// The update server's requests: an automatic check never uses another band device's
// internet; a check the user asked for, and the forced check a confirmed download starts
// with, may.
TEST(GatewayConfigure, UpdateRequestsAreDirectOnlyUnlessTheUserAsked) {
  const Home home;
  FakeProxy proxy("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}");
  home.point_at(proxy.port(), std::string(64, 'd'));
  // Cleared for this test, so that a value in the runner's environment has no say in the outcome.
  const ScopedEnv not_headless("MORVEL_SHOW_HEADLESS", std::nullopt);
  const std::string_view unreachable =
      "Geen verbinding met de updateserver. Probeer het later opnieuw.";
  // The last argument tells whether the user asked: false here, true in the next call. The proxy
  // refuses each CONNECT, so all three calls end in the same sentence, and what counts is the head
  // each one left.
  EXPECT_EQ(updates::check("diredadi", "mac", "0.9.30", false).error(), unreachable);
  EXPECT_EQ(updates::check("diredadi", "mac", "0.9.31", true).error(), unreachable);
  bj::object release{{"app", "diredadi"}, {"platform", "mac"}, {"version", "0.9.57"}};
  EXPECT_EQ(
      updates::download("diredadi", "mac", "0.9.32", release, home.place().parent_path(), true)
          .error(),
      unreachable);
  const std::vector<std::string> heads = proxy.connects();
  // One head for each call, in call order: the automatic check, the check the user asked for, and
  // the check that begins the download.
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT app.morvel.nl:443 HTTP/1.1\r\n")) << heads[0];
  EXPECT_TRUE(proxy_head::has_mark(heads[0], proxy_head::kDirectOnlyMark)) << heads[0];
  for (const std::string& head : heads) {
    EXPECT_FALSE(proxy_head::has_mark(head, proxy_head::kDuvoMark)) << head;
  }
  EXPECT_FALSE(proxy_head::has_mark(heads[1], proxy_head::kDirectOnlyMark)) << heads[1];
  EXPECT_FALSE(proxy_head::has_mark(heads[2], proxy_head::kDirectOnlyMark)) << heads[2];
}

TEST(GatewayConfigure, CarriesTheClientHelloThroughTheRealProxy) {
  const Home home;
  Upstream service;
  auto egress = std::make_shared<LoopbackEgress>();
  // Points the egress at the local service, so the tunnel for app.morvel.nl ends at this test's
  // own listener.
  egress->direct_port = service.port();
  const TempFolder dir("gateway-client");
  std::shared_ptr<Gateway> gateway =
      std::move(Gateway::start_detached(dir.path(), egress, test_options())).value();
  home.point_at(gateway->proxy_port(), gateway->password());
  // fetch_through blocks until the transfer ends, while this thread has to play the server, so the
  // client needs a thread of its own.
  std::thread client([] { EXPECT_TRUE(fetch_through("https://app.morvel.nl/x", false, false)); });
  std::optional<tcp::Stream> upstream = service.next();
  ASSERT_TRUE(upstream.has_value());
  EXPECT_EQ(read_some_bytes(*upstream, 1), "\x16");  // A TLS handshake record.
  // The service never answers the handshake. Letting go of the connection before the join spares
  // the client the wait for its 3 s timeout.
  upstream.reset();
  client.join();
  EXPECT_TRUE(gateway->direct_ok());
  gateway->stop();
}

}  // namespace
}  // namespace morvel_network::gateway
