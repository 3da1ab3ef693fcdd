// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the bridge's header brings Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "browser-bridge/src/bridge_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/threads.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/src/web_bridge.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "browser-bridge/tests/recording_handler.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_base::Result;
using morvel_test_support::eventually;
using morvel_test_support::http_answer;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;
using morvel_test_support::TestPki;

// Taken once at program start. The fixture pins the wall clock to this second, so a moment such as
// kNow + 300 lies exactly 300 seconds ahead, however long a test runs.
const std::uint64_t kNow =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
constexpr std::string_view kCertificatePath = "/api/bandapp/v1/browser/certificate";
constexpr std::string_view kReportPath = "/api/bandapp/v1/browser/revocations";

// A bundle that ends `days` days from the tests' moment.
TestPki::BundleSpec lasting(std::int64_t days) {
  TestPki::BundleSpec spec;
  // Whole days of 86'400 seconds: lasting(89) falls within the ninety days of renewal, lasting(91)
  // a day outside.
  spec.not_after = static_cast<std::int64_t>(kNow) + days * 86'400;
  return spec;
}

// The raw bytes of the state file, for checking that a refused or empty merge left it as it was.
std::string contents(const fs::path& path) {
  return morvel_base::files::read_file(path, 2 * kMaxStateBytes).value();
}

// A bridge on a state file in a temporary folder, at a fixed wall clock, with the maker's
// service played by the stand-in (the test authority signs) in a headless run.
class BridgeWorkers : public ::testing::Test {
 protected:
  // The first override puts the monotonic clock at start_ before a service exists; from there
  // advance() moves it.
  BridgeWorkers() : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))) {
    advance(std::chrono::seconds(0));
  }
  ~BridgeWorkers() override {
    service_.reset();
    stand_in_.stop();
    // Emptied by hand because a deque's destructor promises no order, while nested overrides must
    // be undone in reverse.
    while (!monotonic_.empty()) {
      monotonic_.pop_back();  // Innermost first.
    }
  }

  fs::path path() const { return folder_.path() / "browser-bridge.json"; }

  Config installed(std::string_view service = "setlist", TestPki::BundleSpec spec = {}) {
    Config config;
    config.identity = testing::installed_bridge(pki_, service, spec);
    return config;
  }
  // The configuration reaches the service through the state file, as at a real start. A failed
  // ASSERT leaves just this helper, hence the ASSERT_NO_FATAL_FAILURE around its calls.
  void open(const Config& config) {
    ASSERT_TRUE(save(path(), config).has_value());
    Result<std::unique_ptr<Service>> made =
        Service::create(config.identity.service, path(), handler_, bind_);
    ASSERT_TRUE(made.has_value()) << made.error();
    service_ = std::move(*made);
  }
  // Moves the workers' monotonic clock `by` further on.
  void advance(std::chrono::seconds by) {
    // Steps add up: two calls with 61 seconds put the clock at start_ + 61 and then start_ + 122.
    // The earlier overrides stay below the new one until the destructor.
    since_ += by;
    monotonic_.push_back(
        std::make_unique<morvel_base::clock::ScopedMonotonicClock>(start_ + since_));
  }
  std::vector<morvel_test_support::SeenRequest> seen(std::string_view target) const {
    std::vector<morvel_test_support::SeenRequest> matching;
    for (const morvel_test_support::SeenRequest& request : stand_in_.requests()) {
      if (request.target == target) {
        matching.push_back(request);
      }
    }
    return matching;
  }
  std::string error() const { return std::string(service_->status()->at("error").as_string()); }
  // Answers the certificate requests with bundles the test authority signs.
  void sign_requests(TestPki::BundleSpec spec = {}) {
    // The specification is captured by value because the route outlives this call. A bundle is
    // signed for the request in the body, so it fits the key of whichever bridge asked.
    stand_in_.route("POST", std::string(kCertificatePath),
                    [this, spec](const morvel_test_support::SeenRequest& request) {
                      return http_answer("200 OK", pki_.bundle_for_request(request.body, spec));
                    });
  }

  const TempFolder folder_{"bridge-workers"};
  morvel_base::clock::ScopedWallClock wall_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::seconds since_{0};
  std::deque<std::unique_ptr<morvel_base::clock::ScopedMonotonicClock>> monotonic_;
  const TestPki pki_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  // Port 0 lets the system pick a free port, so several bridges can serve side by side in one
  // test.
  std::optional<boost::asio::ip::tcp::endpoint> bind_ =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  HttpsStandIn stand_in_{folder_.path()};
  ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  ScopedEnv port_{"MORVEL_SERVICE_TEST_PORT", std::to_string(stand_in_.port())};
  ScopedEnv ca_{"MORVEL_SERVICE_TEST_CA", stand_in_.ca_file().string()};
  // Declared last, so nothing a running bridge depends on is destroyed before it.
  std::unique_ptr<Service> service_;
};

TEST_F(BridgeWorkers, AFreshBridgeAsksForItsCertificateAndServesIt) {
  handler_->set_provisioning(Provisioning{"T", "library"});
  // The certificate path has no route of its own yet, so the first request gets this 404.
  stand_in_.set_answer(http_answer("404 Not Found", "{}"));
  Config fresh;
  // An identity without a bundle: there is nothing to serve until a certificate comes, so the port
  // stays 0.
  fresh.identity = identity::Identity::create("setlist").value();
  ASSERT_NO_FATAL_FAILURE(open(fresh));

  ASSERT_TRUE(eventually([&] { return !error().empty(); }));
  EXPECT_EQ(error(), "Online brugcertificaat nog niet beschikbaar (HTTP 404)");
  ASSERT_EQ(seen(kCertificatePath).size(), 1u);
  const morvel_test_support::SeenRequest first = seen(kCertificatePath)[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.authorization, "Bearer T");
  const bj::object body = bj::parse(first.body).as_object();
  // The size and the lookups together pin the body: an extra member fails here, a missing one at
  // its lookup.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body.at("id"), bj::value(fresh.identity.id));
  EXPECT_EQ(body.at("role"), bj::value("library"));
  EXPECT_EQ(body.at("service"), bj::value("setlist"));
  EXPECT_TRUE(body.at("csr").as_string().starts_with("-----BEGIN CERTIFICATE REQUEST-----"));

  // Not again within the minute; then an answer one byte too large.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
  EXPECT_EQ(seen(kCertificatePath).size(), 1u);
  // 32'769 is 32 * 1024 + 1. The body is only spaces, so the expected message also shows that the
  // size is judged before the content.
  stand_in_.route("POST", std::string(kCertificatePath),
                  [](const auto&) { return http_answer("200 OK", std::string(32'769, ' ')); });
  // One second past the minute between attempts; the workers' clock moves without a real wait.
  advance(std::chrono::seconds(61));
  ASSERT_TRUE(eventually([&] { return error() == "Brugcertificaat te groot"; })) << error();

  // The next one installs: the error goes and the web server serves the new certificate.
  sign_requests();
  advance(std::chrono::seconds(61));
  // The port is 0 as long as no server runs, so any other value means the certificate is in use.
  ASSERT_TRUE(eventually([&] { return service_->inner()->port.load() != 0; }));
  EXPECT_EQ(error(), "");
  // The 404, the oversized answer and the signed one.
  EXPECT_EQ(seen(kCertificatePath).size(), 3u);
  // Read back from disk, so the certificate is known to survive a restart.
  const Config saved = load(path(), "setlist").value();
  ASSERT_TRUE(saved.identity.bundle.has_value());
  EXPECT_EQ(saved.identity.bundle->role, "library");
}

TEST_F(BridgeWorkers, WithoutProvisioningNothingIsAsked) {
  Config fresh;
  fresh.identity = identity::Identity::create("setlist").value();
  // The bridge lacks a certificate and also has a revocation of its own to report, so both kinds
  // of request have a cause and only the provisioning is missing.
  fresh.revoked.push_back(
      Revocation{morvel_base::uuid::new_v4(), fresh.identity.id, kNow, "s", "c", "i"});
  ASSERT_NO_FATAL_FAILURE(open(fresh));
  // Advancing the clock would not do: the workers need real time to make passes in which they
  // could have asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
  EXPECT_TRUE(stand_in_.requests().empty());
  EXPECT_EQ(error(), "");
}

TEST_F(BridgeWorkers, RenewsOnlyWithinNinetyDaysOnceAMinute) {
  handler_->set_provisioning(Provisioning{"T", "library"});
  sign_requests(lasting(200));
  // Ninety-one days left is a day too many for renewal, so the route that would sign is not
  // called.
  ASSERT_NO_FATAL_FAILURE(open(installed("setlist", lasting(91))));
  std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
  EXPECT_TRUE(seen(kCertificatePath).empty());
  // The first bridge must be gone before open() writes the same state file again. It asked for
  // nothing, so the counts below start from zero.
  service_.reset();

  stand_in_.set_answer(http_answer("503 Service Unavailable", "{}"));
  // Takes the place of the signing route set above, so the renewal fails and has to be tried
  // again.
  stand_in_.route("POST", std::string(kCertificatePath),
                  [](const auto&) { return http_answer("503 Service Unavailable", "{}"); });
  ASSERT_NO_FATAL_FAILURE(open(installed("setlist", lasting(89))));
  ASSERT_TRUE(eventually([&] { return seen(kCertificatePath).size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
  // A failed renewal is not repeated while the workers' clock stands still, although real seconds
  // pass.
  EXPECT_EQ(seen(kCertificatePath).size(), 1u);
  EXPECT_EQ(error(), "Online brugcertificaat nog niet beschikbaar (HTTP 503)");
  advance(std::chrono::seconds(61));
  EXPECT_TRUE(eventually([&] { return seen(kCertificatePath).size() == 2; }));
}

TEST_F(BridgeWorkers, ReportsOwnRevocationsUntilTheServiceAcceptsThem) {
  handler_->set_provisioning(Provisioning{"T", "library"});
  Config config = installed();
  const std::string own = morvel_base::uuid::new_v4();
  // Issued by some other bridge, so it must not turn up in the report; the next entry carries this
  // bridge's own id and must.
  config.revoked.push_back(
      Revocation{morvel_base::uuid::new_v4(), morvel_base::uuid::new_v4(), kNow, "s", "c", "i"});
  config.revoked.push_back(Revocation{own, config.identity.id, kNow, "s", "c", "i"});
  // Read on the stand-in's thread while the test changes it.
  std::atomic<int> status = 500;
  stand_in_.route("POST", std::string(kReportPath), [&status](const auto&) {
    // The test steps through 500, 302 and 204; only the last counts as accepted.
    return http_answer(status == 500   ? "500 Internal Server Error"
                       : status == 302 ? "302 Found"
                                       : "204 No Content",
                       "");
  });
  ASSERT_NO_FATAL_FAILURE(open(config));
  ASSERT_TRUE(eventually([&] { return seen(kReportPath).size() == 1; }));
  const morvel_test_support::SeenRequest report = seen(kReportPath)[0];
  EXPECT_EQ(report.authorization, "Bearer T");
  // Compared as text, which fixes the order of the members and the compact form as well as the
  // values. Only `own` is listed.
  EXPECT_EQ(report.body, R"({"ids":[")" + own + R"("],"issuer":")" + config.identity.id +
                             R"(","service":"setlist"})");

  // A failure, and a redirect, are reported again 30 s later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
  EXPECT_EQ(seen(kReportPath).size(), 1u);
  status = 302;
  // One second past the 30 seconds between reports.
  advance(std::chrono::seconds(31));
  ASSERT_TRUE(eventually([&] { return seen(kReportPath).size() == 2; }));
  status = 204;
  advance(std::chrono::seconds(31));
  ASSERT_TRUE(eventually([&] { return seen(kReportPath).size() == 3; }));
  // After a failure this step would bring a fourth report; that the count stays at three shows the
  // acceptance was remembered.
  advance(std::chrono::seconds(31));
  std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
  EXPECT_EQ(seen(kReportPath).size(), 3u);
}

TEST_F(BridgeWorkers, OnlyANewCertificateRestartsTheServer) {
  handler_->set_provisioning(Provisioning{"T", "library"});
  const Config config = installed("setlist", lasting(89));
  // The very bundle the bridge already has. With 89 days left the bridge does ask, and gets
  // nothing new.
  const std::string same = bj::serialize(identity::to_json(*config.identity.bundle));
  stand_in_.route("POST", std::string(kCertificatePath),
                  [same](const auto&) { return http_answer("200 OK", same); });
  ASSERT_NO_FATAL_FAILURE(open(config));
  ASSERT_TRUE(eventually([&] { return service_->inner()->port.load() != 0; }));
  const std::uint16_t first = service_->inner()->port.load();
  // The request being seen does not mean the answer has been handled, so the sleep that follows
  // gives the bridge time to act on it before the port is compared.
  ASSERT_TRUE(eventually([&] { return seen(kCertificatePath).size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
  EXPECT_EQ(error(), "");
  EXPECT_EQ(service_->inner()->port.load(), first);  // The same server life.

  // The test bind takes a free port for every life: a new port is a new life.
  sign_requests(lasting(200));
  advance(std::chrono::seconds(61));
  ASSERT_TRUE(eventually([&] {
    // Read once, so both comparisons judge the same value. Between two server lives the port is 0,
    // which must not pass for a new one.
    const std::uint16_t now_serving = service_->inner()->port.load();
    return now_serving != 0 && now_serving != first;
  }));
  EXPECT_EQ(error(), "");
}

TEST_F(BridgeWorkers, AnExpiredCertificateStopsTheServerUntilANewOneComes) {
  // A hundred days left and no provisioning, so no renewal comes between the start and the expiry.
  ASSERT_NO_FATAL_FAILURE(open(installed("setlist", lasting(100))));
  ASSERT_TRUE(eventually([&] { return service_->inner()->port.load() != 0; }));
  // One second past the end of the bundle, 8'640'001 seconds after kNow. This override lies on top
  // of the fixture's and ends with the test body, before it.
  const morvel_base::clock::ScopedWallClock expired(
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 100 * 86'400 + 1)));
  EXPECT_TRUE(eventually([&] { return service_->inner()->port.load() == 0; }));
  // Seeing 0 once could be a moment between two lives; after real time has passed it must still be
  // 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
  EXPECT_EQ(service_->inner()->port.load(), 0);
  EXPECT_EQ(service_->status()->at("ready"), bj::value(false));
}

// The quit of the application: a certificate request the service holds open is given up, and
// stop() returns only once no bridge thread is left.
TEST_F(BridgeWorkers, StopGivesUpARequestInFlightAndJoinsEveryThread) {
  handler_->set_provisioning(Provisioning{"T", "library"});
  std::atomic<bool> asked{false};
  std::atomic<bool> left{false};
  // The answer's head, then a byte every 50 ms of a body far longer: held open for minutes.
  stand_in_.stream_route(
      "POST", std::string(kCertificatePath),
      [&](const morvel_test_support::SeenRequest&, const HttpsStandIn::Writer& write) {
        asked = true;
        // The head promises 100'000 bytes, but the loop sends at most 6'000, one every 50 ms, or
        // five minutes in all. The request cannot complete by itself during the test.
        bool open = write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        for (int i = 0; open && i < 6'000; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          open = write(" ");
        }
        left = !open;
      });
  // Thirty days left: the certificate is good enough to serve and close enough to its end to be
  // renewed, so the server runs while the request hangs.
  ASSERT_NO_FATAL_FAILURE(open(installed("setlist", lasting(30))));
  ASSERT_TRUE(eventually([&] { return service_->inner()->port.load() != 0; }));
  ASSERT_TRUE(eventually([&] { return asked.load(); }));

  service_->stop();
  EXPECT_EQ(service_->inner().use_count(), 1);  // No thread holds the bridge's state now.
  EXPECT_EQ(service_->inner()->port.load(), 0);
  EXPECT_TRUE(eventually([&] { return left.load(); }));
  service_->stop();  // Nothing left to join; the destructor's own stop likewise.
}

// Two bridges of one band on loopback: B learns A's revocation from A's web server, as the
// band's other bridges found on the LAN do, and then refuses A's revoked link.
TEST_F(BridgeWorkers, ARevocationSpreadsToTheBandsOtherBridge) {
  Config a = installed();
  const std::string link = morvel_base::uuid::new_v4();
  // The link is issued for an hour from kNow, so it is still valid when it is revoked and its
  // refusal cannot come from expiry.
  a.issued[link] = Issued{morvel_base::uuid::new_v4(), "Tablet", {}, kNow + 3'600};
  ASSERT_NO_FATAL_FAILURE(open(a));
  ASSERT_TRUE(eventually([&] { return service_->inner()->port.load() != 0; }));
  ASSERT_TRUE(service_->api("bridge/revoke", bj::value({{"id", link}})).has_value());

  const TempFolder other_folder("bridge-workers-b");
  Config b = installed();
  ASSERT_TRUE(save(other_folder.path() / "browser-bridge.json", b).has_value());
  const auto handler_b = std::make_shared<RecordingHandler>();
  // Declared after its folder, so the bridge is gone before the folder with its state file is
  // removed.
  std::unique_ptr<Service> bridge_b =
      Service::create("setlist", other_folder.path() / "browser-bridge.json", handler_b, bind_)
          .value();
  grants::Claims claims;
  claims.id = link;
  claims.issuer = a.identity.id;
  claims.expires = kNow + 3'600;
  // B accepts the claims first; the refusal at the end is therefore due to the revocation it
  // learned in between.
  ASSERT_TRUE(ensure_connection(*bridge_b->inner(), claims).has_value());

  // Filled in by hand in place of a discovery on the network. The host name comes from the
  // function that names bridges elsewhere, and root and namespace are those of the test band.
  Endpoint found;
  found.id = a.identity.id;
  found.host = protocol::host_name(a.identity.id, "setlist");
  found.port = service_->inner()->port.load();
  found.service = "setlist";
  found.root = pki_.root_hash();
  found.namespace_ = "band";
  found.addresses = {"127.0.0.1"};
  (**lock(bridge_b->inner()->endpoints))[found.id] = found;

  // For the printed duration only; the test sets no limit on it beyond the patience of
  // eventually().
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    // Judged by B's file, so the revocation has been stored and not merely received.
    const std::vector<Revocation> known =
        load(other_folder.path() / "browser-bridge.json", "setlist").value().revoked;
    return known.size() == 1 && known[0].id == link && known[0].issuer == a.identity.id;
  }));
  std::cout << "spread in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  // The file is written before the merged state takes its place in memory; the handler hears
  // of the revocation once it has.
  const std::string revoke = "revoke " + a.identity.id + " " + link;
  ASSERT_TRUE(eventually([&] {
    const auto calls = handler_b->calls();
    return !calls.empty() && calls.back() == revoke;
  }));
  // The same claims as before, now refused.
  const auto refused = ensure_connection(*bridge_b->inner(), claims);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Webkoppeling is gestopt of ingetrokken");
}

// The worker asks one of the band's other bridges a pass, in turn: of three, in the order of
// their ids, the second, then the third, then the first. Each has revoked a link of its own,
// so the order in which the revocations arrive is the order in which they were asked.
TEST_F(BridgeWorkers, TheRevocationWorkerAsksTheBandsOtherBridgesInTurn) {
  ASSERT_NO_FATAL_FAILURE(open(installed()));
  // The folder is held by pointer so that sorting can move the entries while the folder stays
  // where the running service expects it. It is declared before the service, so it outlives it.
  struct Other {
    std::unique_ptr<TempFolder> folder;
    Config config;
    std::unique_ptr<Service> service;
    std::string link;
  };
  std::vector<Other> others;
  for (int i = 0; i < 3; ++i) {
    Other other;
    other.folder = std::make_unique<TempFolder>("bridge-workers-other");
    other.config = installed();
    other.link = morvel_base::uuid::new_v4();
    other.config.issued[other.link] =
        Issued{morvel_base::uuid::new_v4(), "Tablet", {}, kNow + 3'600};
    const fs::path state = other.folder->path() / "browser-bridge.json";
    ASSERT_TRUE(save(state, other.config).has_value());
    other.service =
        Service::create("setlist", state, std::make_shared<RecordingHandler>(), bind_).value();
    // The bridge must be serving before its port is copied into an endpoint below.
    ASSERT_TRUE(eventually([&] { return other.service->inner()->port.load() != 0; }));
    ASSERT_TRUE(other.service->api("bridge/revoke", bj::value({{"id", other.link}})).has_value());
    others.push_back(std::move(other));
  }
  // Gives the indexes their meaning: 0 is the bridge with the lowest id, 2 the one with the
  // highest.
  std::sort(others.begin(), others.end(), [](const Other& a, const Other& b) {
    return a.config.identity.id < b.config.identity.id;
  });
  {
    // The three endpoints go in under one lock, so the worker cannot begin its round with one or
    // two of them. The block releases the lock before the waiting starts.
    auto endpoints = lock(service_->inner()->endpoints);
    ASSERT_TRUE(endpoints.has_value());
    for (const Other& other : others) {
      Endpoint found;
      found.id = other.config.identity.id;
      found.host = protocol::host_name(found.id, "setlist");
      found.port = other.service->inner()->port.load();
      found.service = "setlist";
      found.root = pki_.root_hash();
      found.namespace_ = "band";
      found.addresses = {"127.0.0.1"};
      (**endpoints)[found.id] = found;
    }
  }
  std::vector<std::size_t> asked;  // Index of each bridge in the order its revocation came.
  // Three separate passes are needed, so this waits up to 30 seconds.
  ASSERT_TRUE(eventually(
      [&] {
        const Config stored = load(path(), "setlist").value();
        for (const Revocation& known : stored.revoked) {
          for (std::size_t i = 0; i < others.size(); ++i) {
            // Each poll reads the full list again, so an index already noted is skipped. If two
            // revocations arrive between polls, the order of the stored list decides.
            if (known.id == others[i].link &&
                std::find(asked.begin(), asked.end(), i) == asked.end()) {
              asked.push_back(i);
            }
          }
        }
        return asked.size() == others.size();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(asked, (std::vector<std::size_t>{1, 2, 0}));
}

// Revocations of the band's other bridges, signed as they sign them.
class MergeRevocations : public BridgeWorkers {
 protected:
  // Starts the bridge without stored revocations. The other bridge has the same authority and
  // service, so what it signs is acceptable unless a test spoils it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open(with_stored(0)));
    other_ = testing::installed_bridge(pki_, "setlist");
  }
  // Adds `count` entries with random ids and issuers and dummy signatures. They are loaded from
  // the state file, not merged, and serve to fill the history.
  Config with_stored(std::size_t count) {
    Config config = mine_;
    for (std::size_t i = 0; i < count; ++i) {
      config.revoked.push_back(Revocation{morvel_base::uuid::new_v4(), morvel_base::uuid::new_v4(),
                                          kNow, "s", "c", "i"});
    }
    return config;
  }
  // The running service is ended before open() writes the file it uses. Clearing the handler
  // afterwards leaves only calls made by the test's own merges.
  void reopen(const Config& config) {
    service_.reset();
    ASSERT_NO_FATAL_FAILURE(open(config));
    handler_->clear();
  }
  // `signed_at` puts another moment under the signature than the one the revocation states; left
  // out, the two agree. The bridge must have a bundle, since its certificates travel along.
  static Revocation signed_by(const identity::Identity& bridge, std::uint64_t at,
                              std::optional<std::uint64_t> signed_at = std::nullopt) {
    Revocation revocation;
    revocation.id = morvel_base::uuid::new_v4();
    revocation.issuer = bridge.id;
    revocation.at = at;
    revocation.signature = TestPki::sign(
        bridge.key, TestPki::revocation_text(bridge.id, revocation.id, signed_at.value_or(at)));
    revocation.certificate = bridge.bundle->certificate;
    revocation.intermediate = bridge.bundle->intermediate;
    return revocation;
  }
  std::vector<Revocation> stored() const { return load(path(), "setlist").value().revoked; }

  // The base fixture is complete by now, so its test authority can already sign here.
  Config mine_ = installed();
  identity::Identity other_;
};

TEST_F(MergeRevocations, JudgesEachEntryAloneAndStoresTheRest) {
  // A second authority: its bridges are sound in themselves but belong to another band.
  const TestPki other_band;
  const identity::Identity foreign = testing::installed_bridge(other_band, "setlist");
  // The right band but another service, which must be refused just the same.
  const identity::Identity mix = testing::installed_bridge(pki_, "mix");
  const Revocation good = signed_by(other_, kNow - 10);
  // Spoils only the id of an otherwise good entry.
  Revocation broken_id = signed_by(other_, kNow);
  broken_id.id = "link";
  // The first lies one second beyond the 300 allowed into the future, and the last one second
  // beyond the longest life of a grant.
  const Revocation refused[] = {
      signed_by(other_, kNow + 301),
      signed_by(other_, 0),
      broken_id,
      signed_by(foreign, kNow),
      signed_by(mix, kNow),
      signed_by(other_, kNow, kNow - 1),  // Signed for another moment.
      // Its grant has outlived any grant's life (and its certificate may be gone).
      signed_by(other_, kNow - grants::kMaxLife - 1),
  };
  std::vector<Revocation> incoming(std::begin(refused), std::end(refused));
  // Goes in at index 3, between refused entries, so a refusal before it must not end the merge and
  // one after it must not undo it.
  incoming.insert(incoming.begin() + 3, good);
  // Exactly 300 seconds ahead is still accepted; 301 is refused above.
  const Revocation late = signed_by(other_, kNow + 300);
  incoming.push_back(late);
  incoming.push_back(late);  // Stored once.
  handler_->clear();
  // Ten entries go in: seven refused, one good and one twice. The merge as a whole still succeeds.
  const Result<void> merged = merge_revocations(*service_->inner(), incoming);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  const std::vector<Revocation> kept = stored();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], good);
  EXPECT_EQ(kept[1], late);
  // The handler hears of the stored ones in their stored order, and of the repeated one once.
  EXPECT_EQ(handler_->calls(), (std::vector<std::string>{"revoke " + good.issuer + " " + good.id,
                                                         "revoke " + late.issuer + " " + late.id}));
}

TEST_F(MergeRevocations, KnownEntriesSaveNothingAndEveryStoredOneIsToldAfterANewOne) {
  // Three filler entries and the known one make four stored revocations.
  Config four = with_stored(3);
  const Revocation known = signed_by(other_, kNow);
  four.revoked.push_back(known);
  ASSERT_NO_FATAL_FAILURE(reopen(four));
  const std::string before = contents(path());
  ASSERT_TRUE(merge_revocations(*service_->inner(), {known}).has_value());
  EXPECT_EQ(contents(path()), before);
  EXPECT_TRUE(handler_->calls().empty());

  const Revocation fresh = signed_by(other_, kNow);
  ASSERT_TRUE(merge_revocations(*service_->inner(), {known, fresh}).has_value());
  EXPECT_EQ(stored().size(), 5u);
  // Four old and one new: a merge that stores something tells the handler the whole list again,
  // the new one last.
  EXPECT_EQ(handler_->calls().size(), 5u);
  EXPECT_EQ(handler_->calls().back(), "revoke " + fresh.issuer + " " + fresh.id);
}

TEST_F(MergeRevocations, KeepsItsLimits) {
  // The same entry 513 times. Without its duplicates it would be a single one, so the number is
  // judged as received.
  std::vector<Revocation> too_many(513, signed_by(other_, kNow));
  EXPECT_EQ(merge_revocations(*service_->inner(), too_many).error(), "Te veel webintrekkingen");

  // 510 stored and 3 new make 513. None of the three is kept, not even those that would have
  // fitted, and the file stays the same.
  ASSERT_NO_FATAL_FAILURE(reopen(with_stored(510)));
  const std::string before = contents(path());
  EXPECT_EQ(merge_revocations(*service_->inner(), {signed_by(other_, kNow), signed_by(other_, kNow),
                                                   signed_by(other_, kNow)})
                .error(),
            "Webintrekkingshistorie vol; bestaande intrekkingen behouden");
  EXPECT_EQ(contents(path()), before);

  // Without a bundle the bridge belongs to no band, so even a properly signed entry is turned
  // away.
  Config bare;
  bare.identity = identity::Identity::create("setlist").value();
  ASSERT_NO_FATAL_FAILURE(reopen(bare));
  EXPECT_EQ(merge_revocations(*service_->inner(), {signed_by(other_, kNow)}).error(),
            "Brug niet ingericht");
}

TEST_F(MergeRevocations, SixHundredOverHalfAYearKeepSpreadingAsTheOldestAgeOut) {
  // 300 in the first ten days, 300 in the last ten: the first ones age out as the last come.
  constexpr std::uint64_t kDays = 190;
  constexpr int kRounds = 60;
  constexpr int kEach = 10;
  // The signer's certificate lasts 200 days, so the entries of the last round are still signed
  // under a valid one.
  other_ = testing::installed_bridge(pki_, "setlist", lasting(kDays + 10));
  std::vector<Revocation> sent;
  for (int round = 0; round < kRounds; ++round) {
    if (round == kRounds / 2) {
      // 170 days in one step. With 29 steps of 8 hours before it and 29 after it, the last round
      // comes 189 days and 8 hours after the first.
      wall_.advance(std::chrono::hours(24 * (kDays - 20)));
    } else if (round > 0) {
      wall_.advance(std::chrono::hours(8));
    }
    const std::uint64_t at = grants::now();
    std::vector<Revocation> incoming;
    for (int i = 0; i < kEach; ++i) {
      incoming.push_back(signed_by(other_, at));
    }
    // Must succeed in every round: entries that have aged out have to make room before the limit
    // is judged.
    const Result<void> merged = merge_revocations(*service_->inner(), incoming);
    ASSERT_TRUE(merged.has_value()) << "round " << round << ": " << merged.error();
    sent.insert(sent.end(), incoming.begin(), incoming.end());
  }
  // The clock does not move after the last round, so this is also the moment of the last merge,
  // and its list can be compared exactly.
  const std::uint64_t now = grants::now();
  std::vector<Revocation> alive;
  for (const Revocation& revocation : sent) {
    // An entry whose age equals the longest life still counts as alive.
    if (revocation.at + grants::kMaxLife >= now) {
      alive.push_back(revocation);
    }
  }
  // Guards the test itself: if nothing had aged out, the comparison below would prove nothing
  // about removal.
  ASSERT_LT(alive.size(), sent.size());
  EXPECT_EQ(stored(), alive);
}

TEST(BridgeRevocationList, ReadsTheRevokedListOfAnotherBridge) {
  const Revocation one{"a", "b", 1, "s", "c", "i"};
  // The unknown member "x" must not spoil the list. The dummy signature passes as well, since
  // reading does not judge it.
  const std::string listed = "{\"revoked\":[" + bj::serialize(one.to_json()) + "],\"x\":1}";
  const Result<std::vector<Revocation>> read = read_revocations(listed);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->at(0), one);
  // A missing list, null, an element that is no object, cut-off text and empty text give one and
  // the same error.
  for (const std::string_view text : {"{}", R"({"revoked":null})", R"({"revoked":[1]})", "[", ""}) {
    EXPECT_EQ(read_revocations(text).error(), "Intrekkingen ongeldig") << text;
  }
}

// In a child of its own, so that a starter ending the program ends only the child: a bridge
// whose threads cannot all start is not created, and the next one is.
TEST(BridgeStartDeathTest, AThreadThatCannotStartFailsTheBridgeNotTheApplication) {
  // In this style the child runs the test program afresh up to this point, so it does not inherit
  // a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One run for each thread name, so a refusal is tried at every one of these starts.
  for (const char* thread : {"morvel-web-bridge", "morvel-bridge-rev", "morvel-bridge-watch"}) {
    SCOPED_TRACE(thread);
    // The exit code tells what went wrong: 2 when a bridge was created despite the refusal, 3 when
    // the next one could not start or give its status.
    const auto refused_then_served = [thread]() -> int {
      const TempFolder folder("bridge-start");
      const fs::path state = folder.path() / "browser-bridge.json";
      const std::optional<boost::asio::ip::tcp::endpoint> bind =
          boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
      {
        // The refusal ends with this block, so the second attempt can start its threads.
        const morvel_base::threads::ScopedThreadRefusal no_thread(thread);
        const Result<std::unique_ptr<Service>> refused =
            Service::create("setlist", state, std::make_shared<RecordingHandler>(), bind);
        if (refused.has_value()) {
          return 2;
        }
        // The death test matches its pattern against the child's standard error, so the message is
        // printed there.
        std::fprintf(stderr, "%s\n", refused.error().c_str());
      }
      const Result<std::unique_ptr<Service>> again =
          Service::create("setlist", state, std::make_shared<RecordingHandler>(), bind);
      return again.has_value() && (*again)->api("bridge/status", {}).has_value() ? 0 : 3;
    };
    // The lambda has returned before exit is called, so its bridge and folder are already cleaned
    // up.
    EXPECT_EXIT(std::exit(refused_then_served()), ::testing::ExitedWithCode(0),
                "Webbrug kan niet starten");
  }
}

}  // namespace
}  // namespace morvel_browser_bridge::server
