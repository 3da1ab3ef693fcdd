// Speed of the gateway's local proxy on loopback: bytes through an established CONNECT
// tunnel (client -> proxy -> upstream, with the proxy's two relay threads in between) against
// a direct loopback copy of the same bytes. The goal is that the proxy costs at most 1.5
// times the copy.
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "network/src/gateway.h"
#include "network/src/proxy_head.h"
#include "network/src/tcp.h"

namespace {

using namespace std::chrono_literals;
namespace gateway = morvel_network::gateway;
namespace tcp = morvel_network::tcp;

constexpr std::size_t kBytesPerIteration = 16 << 20;
constexpr std::size_t kChunk = 64 << 10;

// The direct route leads to a loopback listener; no mobile route.
class LoopbackEgress final : public gateway::Egress {
 public:
  explicit LoopbackEgress(std::uint16_t port) : port_(port) {}
  morvel_base::Result<tcp::Stream> mobile() override {
    return morvel_base::Error("De internetbrug werkt op Android");
  }
  void release_mobile() override {}
  morvel_base::Result<tcp::Stream> direct() override {
    return tcp::connect("127.0.0.1", port_, 2000ms);
  }

 private:
  std::uint16_t port_;
};

bool write_text(tcp::Stream& stream, std::string_view text) {
  return stream
      .write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size()))
      .has_value();
}

// Moves kBytesPerIteration from `from` to `to`: the writing on a thread, the reading here.
bool move_bytes(tcp::Stream& from, tcp::Stream& to) {
  std::thread writer([&from] {
    const std::vector<std::uint8_t> chunk(kChunk, 0x17);
    for (std::size_t sent = 0; sent < kBytesPerIteration; sent += kChunk) {
      if (!from.write_all(chunk)) {
        return;
      }
    }
  });
  std::vector<std::uint8_t> buffer(kChunk);
  std::size_t received = 0;
  while (received < kBytesPerIteration) {
    const morvel_base::Result<std::size_t> got = to.read_some(buffer);
    if (!got.has_value() || *got == 0) {
      break;
    }
    received += *got;
  }
  writer.join();
  return received == kBytesPerIteration;
}

void BM_DirectLoopbackCopy(benchmark::State& state) {
  auto listener = tcp::Listener::bind_loopback(0);
  auto from = tcp::connect("127.0.0.1", listener->port(), 1000ms);
  auto to = listener->accept();
  if (!from || !to) {
    state.SkipWithError("no loopback connection");
    return;
  }
  for (auto _ : state) {
    if (!move_bytes(*from, to->stream)) {
      state.SkipWithError("copy broke off");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(BM_DirectLoopbackCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProxyConnectPipe(benchmark::State& state) {
  auto upstream_listener = tcp::Listener::bind_loopback(0);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("gateway-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  gateway::Options options;
  options.mdns = []() -> morvel_base::Result<std::unique_ptr<gateway::MdnsDaemon>> {
    return morvel_base::Error("Geen mDNS in de meting");
  };
  options.relay_budget = std::chrono::hours(24);  // The benchmark is no test of the budget.
  auto started = gateway::Gateway::start_detached(
      dir, std::make_shared<LoopbackEgress>(upstream_listener->port()), options);
  if (!upstream_listener || !started) {
    state.SkipWithError("no gateway");
    return;
  }
  const std::shared_ptr<gateway::Gateway> proxy = *started;
  auto client = tcp::connect("127.0.0.1", proxy->proxy_port(), 1000ms);
  const std::string head = "CONNECT app.morvel.nl:443 HTTP/1.1\r\nProxy-Authorization: " +
                           gateway::proxy_head::credential(proxy->password()) + "\r\n\r\n";
  std::string answer(gateway::proxy_head::kTunnelOpen.size(), '\0');
  if (!client || !write_text(*client, head) ||
      !client->read_exact(std::span(reinterpret_cast<std::uint8_t*>(answer.data()), answer.size()))
           .has_value() ||
      answer != gateway::proxy_head::kTunnelOpen) {
    state.SkipWithError("the proxy opened no tunnel");
    return;
  }
  auto upstream = upstream_listener->accept();
  if (!upstream) {
    state.SkipWithError("no upstream connection");
    return;
  }
  for (auto _ : state) {
    if (!move_bytes(*client, upstream->stream)) {
      state.SkipWithError("relay broke off");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
  client->shutdown();  // Ends the relay before the gateway stops.
  proxy->stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ProxyConnectPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
