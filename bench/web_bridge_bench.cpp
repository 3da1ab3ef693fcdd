// The bridge web server's TLS handshake on loopback against `openssl s_server` with the same
// chain and key, in the same run: a fresh TCP connection and a full handshake (ALPN "h2",
// SNI of the bridge's host, the chain checked against the band's root) by one OpenSSL
// client, alternating between the two servers. Goal: the bridge's handshake costs at most
// 1.2× the bare one (handshake_vs_goal at most 1).
#pragma GCC diagnostic ignored "-Wnull-dereference"  // Asio's headers, as in the server.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "browser-bridge/src/web_server.h"
#include "test_support/temp_folder.h"
#include "test_support/test_pki.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using morvel_test_support::TestPki;

// The leaf certificate is issued for this name, and the client both sends it as SNI and checks it
// against the certificate, so all three uses must stay equal or the handshakes fail.
constexpr std::string_view kHost = "bench.setlist.morvel.local";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "web_bridge_bench: %s failed\n", what);
    std::exit(1);
  }
}

// The temporary stream closes at the end of the statement, so the file is complete before openssl
// is started to read it.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Binding port 0 lets the kernel pick an unused port. The probe closes on return, which frees the
// port for s_server to bind.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

// One full handshake from a fresh connection; its duration in microseconds.
double handshake_us(SSL_CTX* client, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  // The clock starts before the TCP connect, so connection setup and the creation of the SSL
  // object count for both servers alike.
  const auto start = Clock::now();
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  check(!error, "connect");
  SSL* ssl = SSL_new(client);
  // The socket keeps ownership of the descriptor: SSL_free leaves it open, and the socket's
  // destructor closes it on return.
  SSL_set_fd(ssl, socket.native_handle());
  // SSL_set_tlsext_host_name is a macro with a C cast; the control call it stands for.
  const std::string host(kHost);
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(host.c_str()));
  // SNI only tells the server which name is wanted; this call makes verification reject a
  // certificate issued for another name.
  SSL_set1_host(ssl, std::string(kHost).c_str());
  check(SSL_connect(ssl) == 1, "handshake");
  // Read before SSL_free, so teardown stays out of the measurement.
  const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  SSL_free(ssl);
  return took;
}

void BM_HandshakeAgainstOpensslServer(benchmark::State& state) {
  const morvel_test_support::TempFolder folder("web-bridge-bench");
  const TestPki pki;
  const TestPki::Keyed leaf = pki.leaf_with_new_key({std::string(kHost), {}});
  write(folder.path() / "leaf.pem", leaf.certificate);
  write(folder.path() / "intermediate.pem", pki.intermediate().certificate);
  write(folder.path() / "key.pem", leaf.key);
  write(folder.path() / "root.pem", pki.root().certificate);

  morvel_browser_bridge::web::ServerSettings settings;
  settings.endpoint = {asio::ip::make_address("127.0.0.1"), 0};
  // The leaf comes first, then its issuer. The client loads only the root, so each server has to
  // send the intermediate itself.
  settings.certificate_chain = leaf.certificate + pki.intermediate().certificate;
  settings.private_key = leaf.key;
  morvel_browser_bridge::web::Routes routes;
  routes.health = [] { return std::string("{}"); };
  routes.revocations = [] { return std::string("{}"); };
  auto server = morvel_browser_bridge::web::WebServer::start(settings, routes);
  check(server.has_value(), "bridge server");

  const std::uint16_t bare_port = free_port();
  const std::string port_text = std::to_string(bare_port);
  const std::string cert = (folder.path() / "leaf.pem").string();
  const std::string chain = (folder.path() / "intermediate.pem").string();
  const std::string key = (folder.path() / "key.pem").string();
  std::vector<std::string> args = {
      "openssl", "s_server", "-quiet",      "-accept",  "127.0.0.1:" + port_text,
      "-cert",   cert,       "-cert_chain", chain,      "-key",
      key,       "-alpn",    "h2,http/1.1", "-naccept", "1000000"};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn. The
  // null entry ends the list.
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t bare = 0;
  check(posix_spawnp(&bare, "openssl", nullptr, nullptr, argv.data(), environ) == 0,
        "openssl s_server");
  // Waits up to about 2 seconds, 200 tries 10 ms apart. Each successful probe uses up one of the
  // connections -naccept allows.
  for (int i = 0; i < 200 && !accepts(bare_port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  check(SSL_CTX_load_verify_locations(client, (folder.path() / "root.pem").c_str(), nullptr) == 1,
        "root");
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  // ALPN wire format puts a length byte before each name: 2 for h2, 8 for http/1.1, 12 bytes in
  // total.
  static constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(client, kAlpn, sizeof kAlpn);
  // No session is kept or offered, so each connection pays for a full handshake instead of a
  // resumption.
  SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);

  double ours = 0;
  double theirs = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    ours += handshake_us(client, (*server)->port());
    theirs += handshake_us(client, bare_port);
    ++n;
  }
  SSL_CTX_free(client);
  kill(bare, SIGTERM);
  // Reaps the child, so it has ended before the function returns.
  waitpid(bare, nullptr, 0);
  state.counters["handshake_us"] = ours / static_cast<double>(n);
  state.counters["s_server_us"] = theirs / static_cast<double>(n);
  // Both sums cover the same number of handshakes, so no division by n is needed. With sums of
  // 3000 and 2500 the result is 3000 / (1.2 × 2500) = 1, exactly the goal.
  state.counters["handshake_vs_goal"] = ours / (1.2 * theirs);
}
BENCHMARK(BM_HandshakeAgainstOpensslServer)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
