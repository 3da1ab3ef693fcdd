// The tunnel through a band device end to end on loopback: a second Gateway plays the
// provider (sharing forced on, a loopback "mobile" route), reached through listed candidates.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "base/src/uuid.h"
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

// Runs a client and a provider gateway in one process. An app's CONNECT enters the client, crosses
// a wire keyed with the band key to a listed candidate, and leaves through the provider's mobile
// port to a loopback service. TunnelPort sits between the two and hands each accepted connection
// to serve_tunnel or to a provider played by hand. Candidates may be listed only after the
// client's first browse, which SetUp waits for. The tests then check the bytes carried, status and
// leases, and what either side refuses.
constexpr std::string_view k503 = proxy_head::kTunnelFailed;
constexpr std::string_view k200 = proxy_head::kTunnelOpen;

// Doubles the digit into one hex byte and repeats it: 'd' gives "dd", so 32 bytes of 0xdd. Tests
// that play one end by hand use it against a gateway whose band was written with key_text of the
// same digit. A character that is no hex digit makes stoi throw.
std::array<std::uint8_t, 32> key_bytes(char digit) {
  std::array<std::uint8_t, 32> key{};
  key.fill(static_cast<std::uint8_t>(std::stoi(std::string(2, digit), nullptr, 16)));
  return key;
}

// A tunnel port on 127.0.0.1 whose connections go to `serve` on threads of their own, as the
// gateway loop does with port 17776.
class TunnelPort {
 public:
  // Port 0 lets the system pick a free port. The bind happens before the thread starts, so port()
  // is valid as soon as the object exists.
  explicit TunnelPort(std::function<void(tcp::Stream)> serve)
      : listener_(std::move(tcp::Listener::bind_loopback(0)).value()) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        Result<tcp::Accepted> accepted = listener_.accept();
        // A failed accept is the loop's only way out; the destructor brings it about with
        // shutdown().
        if (!accepted.has_value()) {
          return;
        }
        // The future must be kept: one from std::async blocks in its destructor, so dropping it
        // here would serve connections one after another. The stream is moved into the task, while
        // `serve` is copied for each connection.
        served_.emplace_back(std::async(
            std::launch::async,
            [serve, stream = std::move(accepted->stream)]() mutable { serve(std::move(stream)); }));
      }
    });
  }
  // The join comes first, so served_ no longer changes when it is destroyed. Its futures then wait
  // for every connection still being served. Whatever `serve` captures by reference must therefore
  // be declared before the TunnelPort, and a connection that never ends would hang the test here.
  ~TunnelPort() {
    listener_.shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  Candidate candidate(std::string name = "MORVEL-p._morvel-gw._tcp.local.") const {
    return Candidate{std::move(name), "epoch-1", "127.0.0.1", port()};
  }

 private:
  tcp::Listener listener_;
  std::vector<std::future<void>> served_;  // Only the accept thread touches it.
  std::thread thread_;
};

// Gives each test two running gateways with the same band key, the provider already sharing. The
// folders are declared before the gateways and so outlive the fixture's pointers to them.
class GatewayTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    write_band(client_dir_.path(), key_text('d'));
    write_band(provider_dir_.path(), key_text('d'));
    // The provider's mobile route ends at service_, so a tunnel to the service's public name stays
    // on loopback.
    provider_egress_->mobile_port = service_.port();
    client_ = std::move(Gateway::start_detached(client_dir_.path(), client_egress_,
                                                test_options(client_mdns_)))
                  .value();
    // The loop's first pass finds the band and starts browsing, which empties the list: only
    // then do the tests list their providers.
    ASSERT_TRUE(eventually([&] {
      const std::lock_guard guard(client_mdns_->lock);
      return client_mdns_->browses == 1;
    }));
    provider_ =
        std::move(Gateway::start_detached(provider_dir_.path(), provider_egress_, test_options()))
            .value();
    // Without this the provider closes each connection unanswered, as the test with sharing off
    // shows.
    provider_->force_sharing_for_tests();
  }
  void TearDown() override {
    // The test's own TunnelPorts are gone by now, so no serve_tunnel call is running through them.
    // The client's threads get time to finish by themselves before stop(), which makes a leftover
    // thread a failure.
    EXPECT_TRUE(eventually([&] { return client_->threads() == 0; }));
    client_->stop();
    provider_->stop();
  }

  TempFolder client_dir_{"gateway-client"};
  TempFolder provider_dir_{"gateway-provider"};
  Upstream service_;  // The service host as the provider's mobile route reaches it.
  std::shared_ptr<MdnsScript> client_mdns_ = std::make_shared<MdnsScript>();
  std::shared_ptr<LoopbackEgress> client_egress_ = std::make_shared<LoopbackEgress>();
  std::shared_ptr<LoopbackEgress> provider_egress_ = std::make_shared<LoopbackEgress>();
  std::shared_ptr<Gateway> client_;
  std::shared_ptr<Gateway> provider_;
};

TEST_F(GatewayTunnel, CarriesAConnectThroughTheProviderAndMetersItThere) {
  TunnelPort port([this](tcp::Stream stream) { provider_->serve_tunnel(std::move(stream)); });
  client_->set_candidates_for_tests({port.candidate()});
  tcp::Stream app = dial(*client_);
  // "hello" goes out with the head, before the 200 has come back. Bytes behind the head must be
  // kept and reach the service once the tunnel opens.
  write_text(app, connect_head(*client_) + "hello");
  // Reads just the length of the answer, so that later payload is left for the next read.
  EXPECT_EQ(read_some_bytes(app, k200.size()), k200);
  std::optional<tcp::Stream> service = service_.next();
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(read_some_bytes(*service, 5), "hello");
  write_text(*service, "world!");
  EXPECT_EQ(read_some_bytes(app, 6), "world!");
  EXPECT_TRUE(client_->via_bridge());
  EXPECT_FALSE(client_->direct_ok());
  // The lease lasts as long as the tunnel; both ends hold a route proof meanwhile.
  EXPECT_EQ(provider_->leases(), 1u);
  EXPECT_TRUE(client_->status().at("mobile_route_recent").as_bool());
  EXPECT_TRUE(client_->status().at("mobile_tunnel_active").as_bool());
  EXPECT_TRUE(provider_->status().at("mobile_route_recent").as_bool());
  EXPECT_EQ(provider_->status().at("active"), 1);

  // Dropping the service's end must travel back through both gateways and close the app's
  // connection.
  service.reset();
  EXPECT_TRUE(closed(app));
  // The lease is given back on a serving thread, so the test waits for that before it reads the
  // release count and the meter.
  ASSERT_TRUE(eventually([&] { return provider_->leases() == 0; }));
  EXPECT_EQ(provider_egress_->releases.load(), 1);
  const bj::value status = provider_->status();
  EXPECT_EQ(status.at("requests_today"), 1);
  // Only payload is metered: 5 bytes of "hello" and 6 of "world!" make 11. The CONNECT head and
  // the open record are not in it.
  EXPECT_EQ(status.at("bytes_today"), 11);
  // Suspension raises the route generation: the proof of that tunnel no longer counts.
  client_->suspend(true);
  client_->suspend(false);
  EXPECT_FALSE(client_->status().at("mobile_route_recent").as_bool());
}

TEST_F(GatewayTunnel, SendsTheOpenRecordAndNeedsAReadyAnswer) {
  struct Case {
    std::string extra;  // Header lines of the CONNECT.
    bool duvo;
    std::string answer;  // What the hand-played provider answers.
    bool opens;
  };
  // Of these spellings only "X-MORVEL-DUVO: 1" sets duvo; the lower-case line without a space and
  // the value 2 both leave it false. On the answer's side only an object whose ready is the
  // boolean true opens the tunnel: the string "true", an array and an empty object all end in a
  // 503.
  const Case cases[] = {
      {"", false, R"({"ready":true})", true},
      {"X-MORVEL-DUVO: 1\r\n", true, R"({"ready":true})", true},
      {"x-morvel-duvo:1\r\n", false, R"({"ready":true})", true},
      {"x-morvel-duvo: 2\r\n", false, R"({"ready":false})", false},
      {"", false, R"({"ready":"true"})", false},
      {"", false, R"([true])", false},
      {"", false, R"({})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra + c.answer);
    // Declared before the port, whose destructor waits for the serving task, so the promise
    // outlives its use there.
    std::promise<std::string> seen;
    TunnelPort port([&](tcp::Stream stream) {
      // The client initiates, so the hand-played provider has to respond, with the same key and
      // prologue.
      Result<wire::Wire> wire = wire::Wire::connect_domain(std::move(stream), key_bytes('d'),
                                                           wire::Role::Responder, kTunnelPrologue);
      // A failed ASSERT leaves only this lambda, not the test. The promise then stays unset and
      // the wait below reports it.
      ASSERT_TRUE(wire.has_value());
      const Result<wire::MessageText> request = wire->read_text();
      seen.set_value(request.has_value() ? std::string(request->view()) : "(none)");
      ASSERT_TRUE(wire->send_text(c.answer).has_value());
      if (c.opens) {
        (void)wire::Wire::pipe(std::move(wire).value(),
                               std::move(tcp::connect("127.0.0.1", service_.port(), 2s)).value(),
                               2s);
      }
    });
    client_->set_candidates_for_tests({port.candidate()});
    tcp::Stream app = dial(*client_);
    const std::string answer = converse(app, connect_head(*client_, c.extra), 1'000ms);
    std::future<std::string> request_seen = seen.get_future();
    // The wait is bounded, since get() alone would block for ever if no request arrived.
    ASSERT_EQ(request_seen.wait_for(5s), std::future_status::ready);
    const std::string request = request_seen.get();
    const bj::value open = morvel_base::json::parse(request, 4096).value();
    // Comparing the text pins the order of the keys and the lack of spaces. The device id isn't
    // known beforehand, so it is taken from the record itself and checked as a UUID afterwards.
    EXPECT_EQ(request, R"({"version":1,"target":"app.morvel.nl:443","device":")" +
                           std::string(open.at("device").as_string()) + R"(","duvo":)" +
                           (c.duvo ? "true" : "false") + "}");
    EXPECT_TRUE(morvel_base::uuid::is_uuid(open.at("device").as_string()));
    EXPECT_EQ(answer, c.opens ? k200 : k503);
    if (c.opens) {
      // Takes the piped connection off the service, so it isn't left for a later case, and closes
      // it at the end of this block.
      std::optional<tcp::Stream> service = service_.next();
      ASSERT_TRUE(service.has_value());
    }
  }
}

TEST_F(GatewayTunnel, SkipsACandidateOfAnotherBand) {
  // Replaces the running provider's key, so its handshake with the client, which keeps 'd', can't
  // succeed.
  write_band(provider_dir_.path(), key_text('e'));
  TunnelPort other([this](tcp::Stream stream) { provider_->serve_tunnel(std::move(stream)); });
  // The provider of the own band is a third gateway.
  auto own_egress = std::make_shared<LoopbackEgress>();
  own_egress->mobile_port = service_.port();
  const TempFolder own_dir("gateway-own");
  write_band(own_dir.path(), key_text('d'));
  std::shared_ptr<Gateway> own =
      std::move(Gateway::start_detached(own_dir.path(), own_egress, test_options())).value();
  own->force_sharing_for_tests();
  TunnelPort mine([&](tcp::Stream stream) { own->serve_tunnel(std::move(stream)); });
  // The foreign provider is listed first; its failure must not end the search with a 503.
  client_->set_candidates_for_tests({other.candidate("a"), mine.candidate("b")});
  tcp::Stream app = dial(*client_);
  write_text(app, connect_head(*client_));
  EXPECT_EQ(read_some_bytes(app, k200.size()), k200);
  EXPECT_TRUE(service_.next().has_value());
  // TearDown stops only the fixture's two gateways, so this one is stopped here.
  own->stop();
}

TEST_F(GatewayTunnel, ProviderClosesOnAnyRequestItCannotServe) {
  TunnelPort port([this](tcp::Stream stream) { provider_->serve_tunnel(std::move(stream)); });
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Each request breaks one thing only: the version, the target, the device id, or the set of keys
  // by adding "more".
  const std::vector<std::string> requests = {
      R"({"version":2,"target":"app.morvel.nl:443","device":")" + id + R"(","duvo":false})",
      R"({"version":1,"target":"example.org:443","device":")" + id + R"(","duvo":false})",
      R"({"version":1,"target":"app.morvel.nl:443","device":"nope","duvo":false})",
      R"({"version":1,"target":"app.morvel.nl:443","device":")" + id +
          R"(","duvo":false,"more":1})",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    // A new connection for each request, because the provider closes after a refusal.
    Result<wire::Wire> wire =
        wire::Wire::connect_domain(std::move(tcp::connect("127.0.0.1", port.port(), 2s)).value(),
                                   key_bytes('d'), wire::Role::Initiator, kTunnelPrologue);
    ASSERT_TRUE(wire.has_value());
    ASSERT_TRUE(wire->send_text(request).has_value());
    // The handshake and the send succeeded, so a failed read means the provider closed without any
    // answer, not even ready false.
    EXPECT_FALSE(wire->read_text().has_value());
  }
  // The array form is a request too.
  Result<wire::Wire> wire =
      wire::Wire::connect_domain(std::move(tcp::connect("127.0.0.1", port.port(), 2s)).value(),
                                 key_bytes('d'), wire::Role::Initiator, kTunnelPrologue);
  ASSERT_TRUE(wire.has_value());
  // The values stand in the order of the object's keys: version, target, device, duvo.
  ASSERT_TRUE(wire->send_text(R"([1,"app.morvel.nl:443",")" + id + R"(",true])").has_value());
  const Result<wire::MessageText> ready = wire->read_text();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->view(), R"({"ready":true})");
}

TEST_F(GatewayTunnel, ProviderWithSharingOffClosesBeforeAnyHandshake) {
  // A second gateway on the provider's folder. It has the band, so the sharing that was never
  // forced on is all it lacks.
  std::shared_ptr<Gateway> off =
      std::move(Gateway::start_detached(provider_dir_.path(), provider_egress_, test_options()))
          .value();
  TunnelPort port([&](tcp::Stream stream) { off->serve_tunnel(std::move(stream)); });
  // This end sends nothing, so the close can't be a reaction to a bad handshake.
  tcp::Stream raw = std::move(tcp::connect("127.0.0.1", port.port(), 2s)).value();
  EXPECT_TRUE(closed(raw));
  client_->set_candidates_for_tests({port.candidate()});
  tcp::Stream app = dial(*client_);
  // To the app, a provider that hangs up looks like any other failed tunnel: a 503.
  EXPECT_EQ(converse(app, connect_head(*client_)), k503);
  off->stop();
}

TEST_F(GatewayTunnel, CancellingTheSessionsEndsAMobileRelay) {
  TunnelPort port([this](tcp::Stream stream) { provider_->serve_tunnel(std::move(stream)); });
  client_->set_candidates_for_tests({port.candidate()});
  tcp::Stream app = dial(*client_);
  write_text(app, connect_head(*client_));
  EXPECT_EQ(read_some_bytes(app, k200.size()), k200);
  // Held open to the end of the test, so the close the app sees can't come from the service.
  std::optional<tcp::Stream> service = service_.next();
  ASSERT_TRUE(service.has_value());
  ASSERT_EQ(provider_->leases(), 1u);
  // Must break a relay that is idle in both directions; the lease follows on the serving thread,
  // hence the wait below.
  provider_->cancel_sessions();
  EXPECT_TRUE(closed(app));
  EXPECT_TRUE(eventually([&] { return provider_->leases() == 0; }));
}

// Takes the leases directly, with no tunnel around them, so the count depends only on what the
// test holds.
TEST_F(GatewayTunnel, AllowsFourMobileLeasesAtOnce) {
  std::vector<MobileLease> leases;
  for (int i = 0; i < 4; ++i) {
    Result<MobileLease> lease =
        provider_->mobile_lease(std::move(tcp::connect("127.0.0.1", service_.port(), 2s)).value());
    ASSERT_TRUE(lease.has_value());
    leases.push_back(std::move(lease).value());
  }
  // A refused lease changes nothing: the count stays at 4, and the release count below is 1 for
  // the popped lease alone.
  Result<MobileLease> fifth =
      provider_->mobile_lease(std::move(tcp::connect("127.0.0.1", service_.port(), 2s)).value());
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error(), "Brug is bezet");
  EXPECT_EQ(provider_->leases(), 4u);
  // Destroying a lease gives its place back at once, so no wait is needed before the check.
  leases.pop_back();
  EXPECT_EQ(provider_egress_->releases.load(), 1);
  // This lease is a temporary that ends with the statement: 4 - 1 + 1 - 1 leaves the 3 checked
  // below.
  EXPECT_TRUE(
      provider_->mobile_lease(std::move(tcp::connect("127.0.0.1", service_.port(), 2s)).value())
          .has_value());
  EXPECT_EQ(provider_->leases(), 3u);
}

}  // namespace
}  // namespace morvel_network::gateway
