// A browser's work on the bridge's web server over real TLS on loopback, with the
// application's handler on the show library (2,000 songs, its store under 6 MiB), over HTTP/2
// and HTTP/1.1, each against a baseline of the same run:
//   - "library/exchange" with the current digest on an open socket, against the same request
//     through SetlistHandler::call in-process plus one bare TLS round trip of the request's
//     and the reply's sizes; goal: at most 1.5 times;
//   - connect to "ready" (TCP, TLS, the upgrade or extended CONNECT, challenge, auth, prove,
//     proof), against the TLS handshake with the bridge plus Grant::verify, Grant::prove, the
//     browser's signature and two bare TLS round trips of the handshake messages' sizes;
//     goal: at most 1.5 times;
//   - the exchange of the whole library (no digest: the store comes back), against call plus
//     a bare TLS transfer of the same bytes; goal: at most 1.5 times.
// The bare round trips go to a TLS server of this program with the bridge's chain and key.
// The ratios are printed after the runs.
#pragma GCC diagnostic ignored "-Wnull-dereference"  // Asio's headers, as in the server.

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "base/src/base64.h"
#include "base/src/heap.h"
#include "base/src/uuid.h"
#include "bench/bridge_library.h"
#include "bench/browser_socket.h"
#include "bench/ratio_reporter.h"
#include "browser-bridge/src/server.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "test_support/test_pki.h"

namespace {

namespace bj = boost::json;
namespace server = morvel_browser_bridge::server;
namespace grants = morvel_browser_bridge::grants;
using morvel_bench::BrowserSocket;
using morvel_bench::require;
using Version = BrowserSocket::Version;

// Sizes of the messages of one exchange and of one handshake, as the bridge sends them.
struct Sizes {
  std::size_t request = 0;
  std::size_t reply = 0;
};

// The bridge with the show library serving on loopback, a browser paired with it, and the
// bare TLS server; built once before anything is timed.
struct Rig {
  Rig() {
    config.identity = morvel_browser_bridge::testing::installed_bridge(pki, "setlist");
    const std::filesystem::path path = library.folder() / "browser-bridge.json";
    require(server::save(path, config).has_value(), "bridge state");
    root_file = (library.folder() / "root.pem").string();
    std::ofstream(root_file) << pki.root().certificate;
    auto made = server::Service::create(
        "setlist", path, library.shared_handler(),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    require(made.has_value(), "bridge");
    service = std::move(*made);
    while (service->inner()->port.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port = service->inner()->port.load();
    host = config.identity.bundle->hostname;
    bare.emplace(config.identity.bundle->certificate + config.identity.bundle->intermediate,
                 config.identity.key);

    link = morvel_bench::new_browser();
    {
      BrowserSocket socket(port, host, root_file, Version::Http2);
      morvel_bench::pair(socket, link, pairing_code());
      socket.close();
    }
    grant = grants::Grant::read(link.grant).value();
    claims = grant.verify(config.identity).value();
    digest = (*library.controller()->lock())->revision_digest();

    // One of each over a socket, for the sizes of the baselines' transfers.
    BrowserSocket socket(port, host, root_file, Version::Http1);
    const std::string challenge = socket.receive();
    const std::string auth = bj::serialize(bj::object{{"type", "auth"}, {"grant", link.grant}});
    socket.send(auth);
    const std::string prove = socket.receive();
    const std::string proof_text = bj::serialize(
        bj::object{{"proof", morvel_bench::proof(link, bj::parse(challenge), grant)}});
    socket.send(proof_text);
    const std::string ready = socket.receive();
    handshake = {Sizes{auth.size(), prove.size()}, Sizes{proof_text.size(), ready.size()}};
    epoch = std::string(bj::parse(ready).at("epoch").as_string());
    challenge_message = bj::parse(challenge);
    std::uint64_t seq = 0;
    current = measure(socket, epoch, seq, true);
    whole = measure(socket, epoch, seq, false);
    socket.close();
    std::fprintf(stderr, "exchange with digest: %zu / %zu bytes; whole: %zu / %zu bytes\n",
                 current.request, current.reply, whole.request, whole.reply);
  }

  std::string pairing_code() {
    const auto paired = service->api("bridge/pair", bj::object());
    require(paired.has_value(), "bridge/pair");
    const std::string url(paired->at("url").as_string());
    const auto decoded = morvel_base::base64::decode_url(url.substr(url.find("#koppelen=") + 10));
    require(decoded.has_value(), "pairing link");
    return std::string(
        bj::parse(std::string(decoded->begin(), decoded->end())).as_array().at(6).as_string());
  }

  // The request text of an exchange, with the current digest or without.
  std::string exchange(const std::string& on_epoch, std::uint64_t seq, bool with_digest) const {
    bj::object body;
    if (with_digest) {
      body["digest"] = digest;
    }
    return bj::serialize(bj::object{{"seq", seq},
                                    {"epoch", on_epoch},
                                    {"id", morvel_base::uuid::new_v4()},
                                    {"path", "library/exchange"},
                                    {"body", std::move(body)}});
  }
  // Sends one exchange and waits for its reply; the sizes of both.
  Sizes measure(BrowserSocket& socket, const std::string& on_epoch, std::uint64_t& seq,
                bool with_digest) const {
    const std::string request = exchange(on_epoch, ++seq, with_digest);
    socket.send(request);
    return {request.size(), reply(socket).size()};
  }
  // The next reply, past any "changed" notice.
  static std::string reply(BrowserSocket& socket) {
    for (;;) {
      std::string message = socket.receive();
      if (message.find(R"("type":"reply")") != std::string::npos) {
        require(message.find(R"("ok":true)") != std::string::npos, "exchange answered");
        return message;
      }
    }
  }

  morvel_bench::BridgeLibrary library;
  morvel_test_support::TestPki pki;
  server::Config config;
  std::unique_ptr<server::Service> service;
  std::string root_file;
  std::uint16_t port = 0;
  std::string host;
  std::optional<morvel_bench::BareTlsServer> bare;
  morvel_bench::Link link;
  grants::Grant grant;
  grants::Claims claims;
  std::string digest;
  std::string epoch;
  bj::value challenge_message;
  std::array<Sizes, 2> handshake;
  Sizes current;
  Sizes whole;
};

Rig& rig() {
  static Rig shared;
  return shared;
}

Version version_of(std::string_view alpn) { return alpn == "h2" ? Version::Http2 : Version::Http1; }

void BM_Exchange(benchmark::State& state, std::string_view alpn, bool with_digest) {
  Rig& r = rig();
  BrowserSocket socket(r.port, r.host, r.root_file, version_of(alpn));
  const std::string on_epoch = morvel_bench::authenticate(socket, r.link).epoch;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    socket.send(r.exchange(on_epoch, ++seq, with_digest));
    benchmark::DoNotOptimize(Rig::reply(socket));
  }
  socket.close();
}

void BM_CallPlusBareRoundTrip(benchmark::State& state, bool with_digest) {
  Rig& r = rig();
  SSL_CTX* context = morvel_bench::client_context(r.root_file, "http/1.1");
  {
    morvel_bench::TlsConnection bare(context, r.bare->port(), r.host);
    const Sizes sizes = with_digest ? r.current : r.whole;
    for (auto _ : state) {
      bj::object body;
      if (with_digest) {
        body["digest"] = r.digest;
      }
      auto answer =
          r.library.handler().call(r.claims, "library/exchange", std::move(body), std::nullopt);
      require(answer.has_value(), "exchange through the handler");
      benchmark::DoNotOptimize(answer);
      morvel_bench::bare_round_trip(bare, sizes.request, sizes.reply);
    }
  }
  SSL_CTX_free(context);
}

void BM_ConnectToReady(benchmark::State& state, std::string_view alpn) {
  Rig& r = rig();
  // Made once, as for the baseline: a browser keeps its trust store between connections.
  SSL_CTX* context = morvel_bench::client_context(r.root_file, alpn);
  for (auto _ : state) {
    std::optional<BrowserSocket> socket;
    socket.emplace(r.port, r.host, context, version_of(alpn));
    benchmark::DoNotOptimize(morvel_bench::authenticate(*socket, r.link));
    state.PauseTiming();
    socket->close();  // Counted out before the next one comes.
    socket.reset();
    state.ResumeTiming();
  }
  SSL_CTX_free(context);
}

void BM_HandshakeVerifyProveTwoRoundTrips(benchmark::State& state, std::string_view alpn) {
  Rig& r = rig();
  SSL_CTX* context = morvel_bench::client_context(r.root_file, alpn);
  SSL_CTX* bare_context = morvel_bench::client_context(r.root_file, "http/1.1");
  {
    morvel_bench::TlsConnection bare(bare_context, r.bare->port(), r.host);
    const bj::value& challenge = r.challenge_message;
    const std::string bridge(challenge.at("bridge").as_string());
    const std::string on_epoch(challenge.at("epoch").as_string());
    const std::string nonce(challenge.at("nonce").as_string());
    for (auto _ : state) {
      { morvel_bench::TlsConnection handshake(context, r.port, r.host); }
      const std::string signed_proof = morvel_bench::proof(r.link, challenge, r.grant);
      auto verified = r.grant.verify(r.config.identity);
      require(verified.has_value(), "Grant::verify");
      require(r.grant.prove(*verified, bridge, on_epoch, nonce, signed_proof).has_value(),
              "Grant::prove");
      for (const Sizes& trip : r.handshake) {
        morvel_bench::bare_round_trip(bare, trip.request, trip.reply);
      }
    }
  }
  SSL_CTX_free(bare_context);
  SSL_CTX_free(context);
}

BENCHMARK_CAPTURE(BM_Exchange, current_h2, "h2", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Exchange, current_h1, "http/1.1", true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CallPlusBareRoundTrip, current, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConnectToReady, h2, "h2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConnectToReady, h1, "http/1.1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HandshakeVerifyProveTwoRoundTrips, h2, "h2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HandshakeVerifyProveTwoRoundTrips, h1, "http/1.1")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Exchange, whole_h2, "h2", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Exchange, whole_h1, "http/1.1", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallPlusBareRoundTrip, whole, false)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // As the application sets it first thing: freed blocks stay for the next large buffer.
  (void)morvel_base::heap::keep_freed_blocks();
  benchmark::Initialize(&argc, argv);
  morvel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("exchange with the digest over HTTP/2 against call plus a round trip",
                       "BM_Exchange/current_h2", "BM_CallPlusBareRoundTrip/current", 1.5);
  reporter.print_ratio("exchange with the digest over HTTP/1.1 against call plus a round trip",
                       "BM_Exchange/current_h1", "BM_CallPlusBareRoundTrip/current", 1.5);
  reporter.print_ratio("connect to ready over HTTP/2 against handshake, checks, two round trips",
                       "BM_ConnectToReady/h2", "BM_HandshakeVerifyProveTwoRoundTrips/h2", 1.5);
  reporter.print_ratio("connect to ready over HTTP/1.1 against handshake, checks, two round trips",
                       "BM_ConnectToReady/h1", "BM_HandshakeVerifyProveTwoRoundTrips/h1", 1.5);
  reporter.print_ratio("whole exchange over HTTP/2 against call plus a transfer",
                       "BM_Exchange/whole_h2", "BM_CallPlusBareRoundTrip/whole", 1.5);
  reporter.print_ratio("whole exchange over HTTP/1.1 against call plus a transfer",
                       "BM_Exchange/whole_h1", "BM_CallPlusBareRoundTrip/whole", 1.5);
  benchmark::Shutdown();
  return 0;
}
