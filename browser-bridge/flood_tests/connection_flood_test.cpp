// The web server under a flood of idle TCP connections, in a program of its own: its file
// limit is lowered to 4,096 for the whole process, which no other test may feel. The flood
// and the browser are independent clients (tests/web_clients.py), each a process of its own
// with its own limit. Two band devices of the peer link run in this process beside the
// server: their listeners, sessions and library saves draw on the file table the flood aims at.
#pragma GCC diagnostic ignored "-Wnull-dereference"  // Asio's headers, as in the server.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "browser-bridge/src/web_server.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "browser-bridge/tests/echo_socket.h"
#include "browser-bridge/tests/local_bridge.h"
#include "browser-bridge/tests/process_memory.h"
#include "peer/tests/peer_fixture.h"
#include "test_support/eventually.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::web {
namespace {

using testing::echo;
using testing::installed_bridge;
using testing::run;
using testing::TestPki;

constexpr std::string_view kOrigin = "https://app.morvel.nl";
constexpr rlim_t kFileLimit = 4096;
constexpr int kFlood = 5000;
// The application's own file limit, for the floods of one source address.
constexpr rlim_t kAppFileLimit = 1024;

// A client process whose standard output is read line by line, each line one JSON object.
class Child {
 public:
  explicit Child(const std::string& command) : pipe_(popen(command.c_str(), "r")) {}
  ~Child() {
    if (pipe_ != nullptr) {
      pclose(pipe_);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  boost::json::value line() {
    char text[4096] = {};
    if (pipe_ == nullptr || std::fgets(text, sizeof text, pipe_) == nullptr) {
      return nullptr;
    }
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(text, error);
    return error ? boost::json::value(text) : parsed;
  }

 private:
  FILE* pipe_;
};

void lower_file_limit(rlim_t to = kFileLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min(limit.rlim_max, to);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

std::string clients_program() {
  return std::string(MORVEL_SYSTEM_PYTHON) + " '" + MORVEL_WEB_CLIENTS + "' ";
}

// Two devices of one band on loopback, their libraries in step.
class Band {
 public:
  Band() {
    const std::string code = morvel_peer::testing::create_band(leader_, "Toetsen");
    morvel_peer::testing::join_band(member_, "Bas", code, leader_);
    in_step_ = morvel_test_support::eventually([&] { return leader_.digest() == member_.digest(); },
                                               std::chrono::seconds(20));
  }
  bool in_step() const { return in_step_; }
  // Whether a song added on the leader reaches the member within 20 s.
  bool syncs_a_song(int n) {
    const std::string id = morvel_peer::testing::song_id(n);
    leader_.add_song(id, "Zoutelande");
    return morvel_test_support::eventually([&] { return member_.has_song(id); },
                                           std::chrono::seconds(20));
  }

 private:
  morvel_peer::testing::Device leader_{"flood-leader"};
  morvel_peer::testing::Device member_{"flood-member"};
  bool in_step_ = false;
};

void make_file(const std::string& path) {
  std::FILE* made = std::fopen(path.c_str(), "w");
  ASSERT_NE(made, nullptr);
  std::fclose(made);
}

// Where the floods of one source aim: the TLS bridge (with its CA and a WebSocket origin) or
// the plain local access server (both empty).
struct Target {
  std::uint16_t port = 0;
  std::string host;  // "name" for TLS, "127.0.0.1:port" for the local server.
  std::string path;
  std::string ca;
  std::string origin;
};

constexpr std::string_view kFloodSource = "127.0.0.2";
constexpr std::string_view kOtherSource = "127.0.0.3";
constexpr int kOtherClients = 20;
constexpr int kFloodLead = 3;  // Seconds the flood runs before the first honest client.
constexpr int kHonestSeconds = 12;

std::string shell_word(std::string_view text) { return "'" + std::string(text) + "' "; }

// One source floods (`kind` as web_clients.py takes it) while a second source holds its
// keep-alive clients and new honest clients come from a third: what each saw.
struct FloodOutcome {
  boost::json::value flood, other, honest;
  std::size_t most_held = 0;
};

FloodOutcome flood_of_one_source(const Target& target, std::string_view kind,
                                 const std::function<std::size_t()>& held) {
  const std::string clients = clients_program();
  const std::string port = std::to_string(target.port) + " ";
  const std::string tls = target.ca.empty() ? "" : shell_word(target.host) + shell_word(target.ca);
  FloodOutcome outcome;
  Child other(clients + "keep " + port + shell_word(kOtherSource) + std::to_string(kOtherClients) +
              " " + std::to_string(kFloodLead + kHonestSeconds + 2) + " " +
              shell_word(target.host) + (target.ca.empty() ? "" : shell_word(target.ca)));
  const boost::json::value opened = other.line();
  EXPECT_EQ(opened.is_object() ? opened.at("held") : opened, kOtherClients);
  Child flood(clients + "flood " + port + shell_word(kFloodSource) + std::string(kind) + " " +
              std::to_string(kFloodLead + kHonestSeconds + 1) + " " + tls);
  const auto watch_until = std::chrono::steady_clock::now() + std::chrono::seconds(kFloodLead);
  while (std::chrono::steady_clock::now() < watch_until) {
    outcome.most_held = std::max(outcome.most_held, held());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string honest_command = clients + "honest " + port + std::to_string(kHonestSeconds) + " " +
                               shell_word(target.host) + shell_word(target.path);
  if (!target.ca.empty()) {
    honest_command += shell_word(target.ca) + shell_word(target.origin);
  }
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      outcome.most_held = std::max(outcome.most_held, held());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Child honest(honest_command);
  outcome.honest = honest.line();
  done = true;
  watcher.join();
  outcome.flood = flood.line();
  outcome.other = other.line();
  return outcome;
}

void expect_held(const FloodOutcome& outcome, std::string_view kind, bool websockets) {
  const std::string seen =
      std::string(kind) + ": honest " + boost::json::serialize(outcome.honest) + ", flood " +
      boost::json::serialize(outcome.flood) + ", other source " +
      boost::json::serialize(outcome.other) + ", most held " + std::to_string(outcome.most_held);
  std::cout << "[ figure   ] " << seen << "\n";
  ASSERT_TRUE(outcome.honest.is_object()) << seen;
  EXPECT_GE(outcome.honest.at("asked").to_number<int>(), kHonestSeconds * 3) << seen;
  EXPECT_EQ(outcome.honest.at("failed"), 0) << seen;
  if (websockets) {
    EXPECT_GE(outcome.honest.at("sockets").to_number<int>(), kHonestSeconds) << seen;
    EXPECT_EQ(outcome.honest.at("sockets_failed"), 0) << seen;
  }
  // The flood ran at its pace and the server held no more than its limits let it.
  ASSERT_TRUE(outcome.flood.is_object()) << seen;
  EXPECT_GE(outcome.flood.at("opened").to_number<int>(), 200) << seen;
  EXPECT_LE(outcome.most_held, kMaxConnections) << seen;
  ASSERT_TRUE(outcome.other.is_object()) << seen;
  EXPECT_EQ(outcome.other.at("cut"), 0) << seen;
}

// The bridge's web server on a free loopback port with `bridge`'s certificate: health,
// revocations and an echo on every WebSocket. Null, with the failure added, when it won't start.
std::unique_ptr<WebServer> echo_server(const identity::Identity& bridge) {
  ServerSettings settings;
  settings.endpoint = {boost::asio::ip::make_address("127.0.0.1"), 0};
  settings.certificate_chain = bridge.bundle->certificate + bridge.bundle->intermediate;
  settings.private_key = bridge.key;
  settings.origins = {std::string(kOrigin)};
  Routes routes;
  routes.health = [] { return std::string(R"({"ready":true})"); };
  routes.revocations = [] { return std::string(R"({"revoked":[]})"); };
  routes.connection = &echo;
  auto started = WebServer::start(std::move(settings), std::move(routes));
  if (!started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  return std::move(*started);
}

// One address opening 40 connections a second and holding up to 200, each silent after the
// 5-byte header of a TLS record or dribbling a request head: the band's new clients and a
// browser reconnecting all get in, and another address keeps every place it holds.
TEST(ConnectionFlood, OneSourceAtItsCapTurnsAwayNoOtherClient) {
  lower_file_limit(kAppFileLimit);
  Band band;
  ASSERT_TRUE(band.in_step());
  morvel_test_support::TempFolder folder("source-flood");
  const TestPki pki;
  const identity::Identity bridge = installed_bridge(pki, "setlist");
  const std::string ca = (folder.path() / "root.pem").string();
  ASSERT_TRUE(morvel_base::files::write_atomically(
      folder.path() / "root.pem", pki.root().certificate, morvel_base::files::Privacy::Shared));
  const std::unique_ptr<WebServer> server = echo_server(bridge);
  ASSERT_NE(server, nullptr);
  const Target target{server->port(), bridge.bundle->hostname, "/v1/health", ca,
                      std::string(kOrigin)};
  for (const std::string_view kind : {"header", "slowloris"}) {
    const FloodOutcome outcome =
        flood_of_one_source(target, kind, [&] { return server->connections(); });
    expect_held(outcome, kind, true);
  }
  EXPECT_TRUE(morvel_base::files::write_atomically(folder.path() / "library.json", "{}",
                                                   morvel_base::files::Privacy::Shared));
  EXPECT_TRUE(band.syncs_a_song(1));
}

TEST(ConnectionFlood, OneSourceLeavesTheLocalServerToTheOthers) {
  lower_file_limit(kAppFileLimit);
  Band band;
  ASSERT_TRUE(band.in_step());
  server::local::testing::LocalBridge bridge;
  const Target target{bridge.port(), bridge.host(), "/local/status", "", ""};
  for (const std::string_view kind : {"header", "slowloris"}) {
    const FloodOutcome outcome = flood_of_one_source(target, kind, [] { return std::size_t{0}; });
    expect_held(outcome, kind, false);
  }
  EXPECT_EQ(bridge.inner().local_port.load(), target.port);
  EXPECT_TRUE(band.syncs_a_song(1));
}

TEST(ConnectionFlood, HeldConnectionsKeepTheBrowserAndLetANewClientIn) {
  lower_file_limit();
  Band band;
  ASSERT_TRUE(band.in_step());

  morvel_test_support::TempFolder folder("connection-flood");
  const TestPki pki;
  const identity::Identity bridge = installed_bridge(pki, "setlist");
  const std::string ca = (folder.path() / "root.pem").string();
  ASSERT_TRUE(morvel_base::files::write_atomically(
      folder.path() / "root.pem", pki.root().certificate, morvel_base::files::Privacy::Shared));
  const std::unique_ptr<WebServer> server = echo_server(bridge);
  ASSERT_NE(server, nullptr);
  const std::string host = bridge.bundle->hostname;
  const std::string port = std::to_string(server->port());
  const std::string clients = clients_program();
  const std::string mark = (folder.path() / "flooded").string();

  Child browser(clients + "steady " + host + " " + port + " '" + ca + "' '" + std::string(kOrigin) +
                "' '" + mark + "'");
  ASSERT_EQ(browser.line().at("first"), 1);
  Child flood(clients + "hold " + port + " " + std::to_string(kFlood) + " '" + mark + "'");
  ASSERT_EQ(flood.line().at("held"), kFlood);

  const auto asked = std::chrono::steady_clock::now();
  const auto health = run("curl -s --max-time 10 --cacert '" + ca + "' --resolve " + host + ":" +
                          port + ":127.0.0.1 https://" + host + ":" + port + "/v1/health");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(health.output, R"({"ready":true})");
  if (!testing::kSanitized) {  // A matter of speed.
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  EXPECT_LE(server->connections(), kMaxConnections);
  // The process still has descriptors for its other work: a file written whole.
  EXPECT_TRUE(morvel_base::files::write_atomically(folder.path() / "library.json", "{}",
                                                   morvel_base::files::Privacy::Shared));
  // And the peer link keeps the band's library in step.
  EXPECT_TRUE(band.syncs_a_song(1));

  make_file(mark);
  EXPECT_EQ(browser.line().at("second"), 2);
}

TEST(ConnectionFlood, HeldConnectionsLetTheLocalServerServeANewClient) {
  lower_file_limit();
  Band band;
  ASSERT_TRUE(band.in_step());
  server::local::testing::LocalBridge bridge;
  const std::uint16_t port = bridge.port();
  const std::string mark = (bridge.folder() / "flooded").string();
  Child flood(clients_program() + "hold " + std::to_string(port) + " " + std::to_string(kFlood) +
              " '" + mark + "'");
  ASSERT_EQ(flood.line().at("held"), kFlood);
  const auto asked = std::chrono::steady_clock::now();
  const server::local::testing::Http status = bridge.request("GET", "/local/status");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(status.status, 200) << status.body;
  if (!testing::kSanitized) {
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  // The server lived on: no failure of its listener.
  EXPECT_EQ(bridge.inner().local_port.load(), port);
  EXPECT_TRUE(morvel_base::files::write_atomically(bridge.folder() / "library.json", "{}",
                                                   morvel_base::files::Privacy::Shared));
  EXPECT_TRUE(band.syncs_a_song(1));
  make_file(mark);
}

}  // namespace
}  // namespace morvel_browser_bridge::web
