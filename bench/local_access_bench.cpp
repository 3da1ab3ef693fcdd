// The local access server's two costs a browser meets: the session lookup of every request
// against the ticket check it contains, and the largest file of the browser client (the
// WebAssembly core, from the application's own table) over the local server against a plain
// loopback send of the same bytes. Goals: session_with_ticket at most 1.2 times
// LocalAccess::verify of the same ticket; the core at most 1.5 times the plain send.
//
// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the bridge's header brings Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/fields.hpp>

#include "app/src/browser_bridge.h"
#include "base/src/uuid.h"
#include "bench/ratio_reporter.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/local_http/sessions.h"
#include "browser-bridge/src/local_http/store.h"
#include "browser-bridge/src/server.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "test_support/temp_folder.h"
#include "test_support/test_pki.h"

namespace {

namespace asio = boost::asio;
namespace server = morvel_browser_bridge::server;
namespace local = morvel_browser_bridge::server::local;
namespace bridge_testing = morvel_browser_bridge::testing;
using tcp = asio::ip::tcp;
using morvel_test_support::TestPki;

constexpr std::string_view kIssuer = "7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
// Both transfer benchmarks use this path, one as the URL it requests and the other as the key for
// local_asset, so that they send the same file.
constexpr std::string_view kCore = "/wasm/morvel_browser_core_bg.wasm";

// A bridge record with one stored session and the request headers that carry its cookie.
struct Session {
  // Builds by hand the state that a signed-in browser would leave: a ticket made with the test
  // PKI, a store that holds it, and headers whose cookie leads back to it. No server is started;
  // session_with_ticket works on `inner` directly.
  Session() {
    server::Config config;
    config.identity = bridge_testing::installed_bridge(pki, "setlist");
    const std::uint64_t now = morvel_browser_bridge::grants::now();
    morvel_browser_bridge::local_access::LocalClaims claims;
    claims.id = morvel_base::uuid::new_v4();
    claims.browser = morvel_base::uuid::new_v4();
    claims.service = "setlist";
    claims.member = "library";
    claims.namespace_ = "band";
    claims.issuer = std::string(kIssuer);
    // The window runs from 60 before now to 3600 after it. The session is made once per process,
    // so the runs that use it have to fit inside that window.
    claims.issued = now - 60;
    claims.expires = now + 3600;
    ticket = bridge_testing::ticket(
        pki, bridge_testing::ticket_issuer(pki, kIssuer, "setlist", "library"), claims);
    // Kept beside the ticket because `config` ends with the constructor, while BM_VerifyAlone
    // needs the identity later.
    identity = config.identity;
    const std::string token = local::session_token(config.identity, ticket);
    local::Store store;
    // The store is keyed by session_key(token), while the cookie below carries the token itself.
    // Both must come from the same token, or the lookup finds no session.
    store.sessions[local::session_key(token)] = ticket;
    inner = std::make_shared<server::Inner>(folder.path() / "browser-bridge.json", std::nullopt,
                                            nullptr, config, true, std::move(store));
    // Nothing listens here, so the port is set by hand. It is the same number as in the Host
    // header below; change the two together.
    inner->local_port.store(17775);
    headers.insert(boost::beast::http::field::cookie, "morvel_local_setlist_v1=" + token);
    headers.insert(boost::beast::http::field::host, "127.0.0.1:17775");
  }
  // Members are destroyed in reverse order, so the folder, declared first, outlives `inner`, which
  // was given a path inside it.
  morvel_test_support::TempFolder folder{"local-bench"};
  TestPki pki;
  morvel_browser_bridge::identity::Identity identity;
  morvel_browser_bridge::local_access::LocalAccess ticket;
  std::shared_ptr<server::Inner> inner;
  boost::beast::http::fields headers;
};

Session& session() {
  // Made on the first call and shared by both ticket benchmarks, so the lookup and the bare check
  // work on the same ticket and the setup falls before their timed loops.
  static Session made;
  return made;
}

void BM_SessionWithTicket(benchmark::State& state) {
  Session& s = session();
  for (auto _ : state) {
    auto found = local::session_with_ticket(*s.inner, s.headers);
    // A failed lookup may return early and look fast, so it ends the benchmark with an error
    // instead of being timed.
    if (!found.has_value()) {
      state.SkipWithError(found.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SessionWithTicket)->Unit(benchmark::kMicrosecond);

void BM_VerifyAlone(benchmark::State& state) {
  Session& s = session();
  for (auto _ : state) {
    auto claims = s.ticket.verify(s.identity);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyAlone)->Unit(benchmark::kMicrosecond);

// GET `path` on one kept-alive connection to `port`; the body's size.
std::size_t fetch(tcp::socket& socket, std::string_view host, std::string_view path) {
  // HTTP/1.1 keeps the connection open unless told otherwise, so the next call can reuse the
  // socket and no connect is timed.
  const std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  asio::streambuf buffer;
  // read_until returns the length up to and including the blank line, but may have read further:
  // the buffer can already hold the start of the body.
  const std::size_t head = asio::read_until(socket, buffer, "\r\n\r\n");
  const std::string text(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head));
  // Header names ignore case, so both common spellings are tried.
  const std::size_t at = text.find("Content-Length: ") != std::string::npos
                             ? text.find("Content-Length: ")
                             : text.find("content-length: ");
  // 16 is the length of "Content-Length: ", colon and space included; stoul then stops at the
  // carriage return after the digits.
  const std::size_t length = std::stoul(text.substr(at + 16));
  buffer.consume(head);
  // With the head consumed, what is left is body. For a length of 1,000 with 300 bytes already
  // here, the read below waits for exactly 700. Reading the whole body leaves the socket at the
  // start of the next answer, which the next call relies on.
  const std::size_t have = buffer.size();
  if (have < length) {
    std::string rest(length - have, '\0');
    asio::read(socket, asio::buffer(rest));
  }
  return length;
}

// The application's handler with no services: its client files need none.
std::shared_ptr<morvel_setlist_app_lib::browser_bridge::SetlistHandler> client_files(
    const std::filesystem::path& folder) {
  // Empty weak pointers lock to null, so the handler holds no controller or service, only the
  // folder.
  return std::make_shared<morvel_setlist_app_lib::browser_bridge::SetlistHandler>(
      folder, std::weak_ptr<morvel_setlist_app_lib::browser_bridge::GuardedController>(),
      std::weak_ptr<morvel_peer::Service>(), std::weak_ptr<morvel_cloud::Service>(),
      std::weak_ptr<morvel_output::Service>());
}

void BM_CoreOverTheLocalServer(benchmark::State& state) {
  morvel_test_support::TempFolder folder("local-bench-server");
  TestPki pki;
  server::Config config;
  config.identity = bridge_testing::installed_bridge(pki, "setlist");
  (void)server::save(folder.path() / "browser-bridge.json", config);
  // Port 0 lets the system pick a free port, so the benchmark can't collide with a running
  // application; the real number is read from local_port below.
  auto made = server::Service::create("setlist", folder.path() / "browser-bridge.json",
                                      client_files(folder.path()),
                                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!made.has_value()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  const std::shared_ptr<server::Inner> inner = (*made)->inner();
  // A port of 0 means that the server is not listening yet. The wait lasts at least 2,000 × 5 ms =
  // 10 s before it gives up.
  for (int i = 0; i < 2000 && inner->local_port.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::uint16_t port = inner->local_port.load();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // Sends the small request at once instead of letting Nagle's algorithm hold it back, which would
  // add waiting to the measurement. The plain benchmark sets the same option.
  socket.set_option(tcp::no_delay(true));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = fetch(socket, host, kCore);
  }
  // `bytes` is the size of the last answer, so the total holds because each iteration fetches the
  // same file.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
// Wall time, because the server's share of the work and the wait on the socket don't show in this
// thread's CPU time. It also adds "/real_time" to the name that main looks up.
BENCHMARK(BM_CoreOverTheLocalServer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes from a bare loopback server that answers every request with them.
void BM_PlainLoopbackSend(benchmark::State& state) {
  morvel_test_support::TempFolder folder("local-bench-plain");
  // Taken from the same kind of handler that the local server is given, so both sides send equal
  // bodies.
  const std::optional<server::Asset> core = client_files(folder.path())->local_asset(kCore);
  if (!core.has_value()) {
    state.SkipWithError("no WebAssembly core in the client's files");
    return;
  }
  // Head and body are joined once, before the timing, so that each request costs the plain server
  // a single write and no building or copying of its own.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(core->bytes.size()) + "\r\n\r\n" +
      core->bytes;
  asio::io_context server_io;
  // The acceptor listens as soon as it is constructed, so the connect below can succeed even
  // before the thread reaches accept().
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  // Serves exactly one connection with blocking calls, so server_io is never run. The thread ends
  // when a read or write reports an error, which is how the client's close stops it.
  std::thread serving([&] {
    tcp::socket peer(server_io);
    acceptor.accept(peer);
    peer.set_option(tcp::no_delay(true));
    asio::streambuf buffer;
    boost::system::error_code error;
    for (;;) {
      const std::size_t head = asio::read_until(peer, buffer, "\r\n\r\n", error);
      if (error) {
        return;
      }
      // Removes only the request just answered; the buffer lives across requests.
      buffer.consume(head);
      asio::write(peer, asio::buffer(answer), error);
      if (error) {
        return;
      }
    }
  });
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  socket.set_option(tcp::no_delay(true));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = fetch(socket, "127.0.0.1", kCore);
  }
  // Close before join: the close ends the thread's pending read_until with an error. In the other
  // order join() would wait forever for a thread that is waiting for a request.
  socket.close();
  serving.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_PlainLoopbackSend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must equal the registered ones, suffix included: the ticket pair has none, while
  // the transfer pair carries "/real_time" from UseRealTime. The ratios come after the run because
  // the reporter has to have received the results first.
  reporter.print_ratio("session lookup against the ticket check", "BM_SessionWithTicket",
                       "BM_VerifyAlone", 1.2);
  reporter.print_ratio("WebAssembly core over the local server against a plain send",
                       "BM_CoreOverTheLocalServer/real_time", "BM_PlainLoopbackSend/real_time",
                       1.5);
  benchmark::Shutdown();
  return 0;
}
