// Speed of the band wire on loopback: one handshake (TCP connect included), and one message
// of nearly the 7 MiB limit sent and read, against the bare TCP copy of the same bytes. The
// message is timed as text (framing and encryption only) and as a JSON value (also written
// and parsed); the goal is that encryption costs at most twice the copy.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/src/json.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"

namespace {

using namespace std::chrono_literals;
namespace wire = morvel_network::wire;
namespace tcp = morvel_network::tcp;

constexpr std::string_view kPrologue = "MORVEL wire bench v1";
// Long enough for any run: the benchmark is no test of the deadline.
constexpr auto kBenchDeadline = 24h;
const std::vector<std::uint8_t> kKey(wire::kKeySize, 0x5e);

void fail(benchmark::State& state, std::string_view what) {
  state.SkipWithError(std::string(what).c_str());
}

wire::Key key() { return wire::Key(kKey.data(), wire::kKeySize); }

// A library-shaped document just under the message limit: songs with lyrics.
boost::json::value large_document() {
  boost::json::array songs;
  std::size_t size = 0;
  for (int i = 0; size < wire::kMessageLimit - 20'000; ++i) {
    boost::json::object song;
    song["id"] = "0b6f1e9c-4d2a-4c1e-9f3b-" + std::to_string(100000000000 + i);
    song["title"] = "Nummer " + std::to_string(i);
    song["lyrics"] = std::string(1900, static_cast<char>('a' + i % 26));
    song["tempo"] = 90 + i % 60;
    size += morvel_base::json::canonical_text(song).size() + 1;
    songs.push_back(std::move(song));
  }
  return boost::json::object{{"songs", std::move(songs)}};
}

struct Connected {
  tcp::Stream dialled;
  tcp::Stream accepted;
};

Connected connected() {
  auto listener = tcp::Listener::bind_loopback(0);
  auto dialled = tcp::connect("127.0.0.1", listener->port(), 1000ms);
  auto accepted = listener->accept();
  if (!listener || !dialled || !accepted) {
    std::abort();
  }
  return Connected{std::move(dialled).value(), std::move(accepted->stream)};
}

struct Wires {
  wire::Wire initiator;
  wire::Wire responder;
};

Wires wires() {
  Connected pair = connected();
  morvel_base::Result<wire::Wire> responder = morvel_base::Error("");
  std::thread answering([&] {
    responder = wire::Wire::connect_domain(std::move(pair.accepted), key(), wire::Role::Responder,
                                           kPrologue, kBenchDeadline);
  });
  auto initiator = wire::Wire::connect_domain(std::move(pair.dialled), key(), wire::Role::Initiator,
                                              kPrologue, kBenchDeadline);
  answering.join();
  if (!initiator || !responder) {
    std::abort();
  }
  return Wires{std::move(initiator).value(), std::move(responder).value()};
}

void BM_Handshake(benchmark::State& state) {
  auto listener = tcp::Listener::bind_loopback(0);
  if (!listener) {
    return fail(state, "no listener");
  }
  std::thread answering([&] {
    for (;;) {
      auto accepted = listener->accept();
      if (!accepted) {
        return;
      }
      (void)wire::Wire::connect_domain(std::move(accepted->stream), key(), wire::Role::Responder,
                                       kPrologue);
    }
  });
  for (auto _ : state) {
    auto stream = tcp::connect("127.0.0.1", listener->port(), 1000ms);
    if (!stream) {
      fail(state, "no connection");
      break;
    }
    auto made = wire::Wire::connect_domain(std::move(stream).value(), key(), wire::Role::Initiator,
                                           kPrologue);
    if (!made) {
      fail(state, made.error());
      break;
    }
    benchmark::DoNotOptimize(made);
  }
  listener->shutdown();
  answering.join();
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference: the same bytes written and read back whole on a bare TCP connection, with a
// one-byte answer so that each round ends when the reader has everything.
void BM_BareTcpCopy(benchmark::State& state) {
  const std::string text = morvel_base::json::canonical_text(large_document());
  Connected pair = connected();
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(text.size());
    const std::uint8_t ack = 1;
    while (pair.accepted.read_exact(buffer) && pair.accepted.write_all(std::span(&ack, 1))) {
    }
  });
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) {
    std::uint8_t ack = 0;
    if (!pair.dialled.write_all(bytes) || !pair.dialled.read_exact(std::span(&ack, 1))) {
      fail(state, "copy failed");
      break;
    }
  }
  pair.dialled.shutdown();
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BareTcpCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The message layer alone: framing and encryption, no JSON writing or parsing.
void BM_WireText(benchmark::State& state) {
  const std::string text = morvel_base::json::canonical_text(large_document());
  Wires w = wires();
  std::thread reader([&] {
    while (w.responder.read_text() && w.responder.send_text("1")) {
    }
  });
  for (auto _ : state) {
    if (!w.initiator.send_text(text) || !w.initiator.read_text()) {
      fail(state, "message failed");
      break;
    }
  }
  if (auto cancel = w.initiator.cancellation()) {
    cancel->cancel();
  }
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WireText)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a user pays: send() writes the JSON, read() parses it whole.
void BM_WireJsonValue(benchmark::State& state) {
  const boost::json::value document = large_document();
  const std::size_t size = morvel_base::json::canonical_text(document).size();
  Wires w = wires();
  std::thread reader([&] {
    while (w.responder.read<boost::json::value>() && w.responder.send(boost::json::value(1))) {
    }
  });
  for (auto _ : state) {
    if (!w.initiator.send(document) || !w.initiator.read<boost::json::value>()) {
      fail(state, "message failed");
      break;
    }
  }
  if (auto cancel = w.initiator.cancellation()) {
    cancel->cancel();
  }
  reader.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WireJsonValue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
