// The assistant's turn stream: turn_inner reading an 8 MiB stream of 100-byte text deltas from
// the assistant's stand-in on loopback (as the developer's origin, plain HTTP), beside a plain
// read of the same answer's lines from a bare loopback socket to the same stand-in. Goal:
// turn_inner at most 2 times the plain read (turn_vs_goal at most 1). And the relay's turn (its
// event mapping over a sink that takes every event) against turn_web with an empty callback on
// the same stream; goal: at most 1.3 times (relay_vs_goal at most 1), the relay's one write of
// the link's record before the turn (measured on its own, touch_ms) taken out. Both clients of each
// pair meet the same server, so the stand-in's own cost falls on both sides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "duvo/src/lib.h"
#include "duvo/src/turn.h"
#include "duvo/src/web.h"
#include "test_support/assistant_service.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDeltaBytes = 100;
constexpr std::size_t kPieceBytes = 65'536;
constexpr std::string_view kConversation = "0f8fad5b-d9cb-469f-a165-70867728950e";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "duvo_bench: %s failed\n", what);
    std::abort();
  }
}

double millis(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Events of exactly kDeltaBytes each, short of the stream's cap, in pieces of kPieceBytes.
std::vector<std::string> stream_pieces(std::size_t* events) {
  const std::string head = "event: text\ndata: {\"delta\":\"";
  const std::string tail = "\"}\n\n";
  const std::string event = head + std::string(kDeltaBytes - head.size() - tail.size(), 'x') + tail;
  std::vector<std::string> pieces(1);
  *events = 0;
  for (std::size_t total = 0; total + event.size() < morvel_duvo::kMaxStream;
       total += event.size()) {
    if (pieces.back().size() + event.size() > kPieceBytes) {
      pieces.emplace_back();
    }
    pieces.back() += event;
    ++*events;
  }
  return pieces;
}

// The lines of the turn's answer read from a bare socket: the count of line feeds.
std::size_t plain_read(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "connect");
  const std::string request = "POST /api/bandapp/v1/assistant/conversations/" +
                              std::string(kConversation) +
                              "/turn HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
  check(send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size()),
        "send");
  std::vector<char> buffer(morvel_duvo::kReadBuffer);
  std::size_t lines = 0;
  std::string line;
  while (true) {
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    check(got >= 0, "recv");
    if (got == 0) {
      break;
    }
    const char* at = buffer.data();
    const char* end = at + got;
    while (at < end) {
      const char* feed =
          static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      const char* stop = feed == nullptr ? end : feed + 1;
      line.append(at, stop);
      if (feed != nullptr) {
        ++lines;
        line.clear();
      }
      at = stop;
    }
  }
  close(fd);
  return lines;
}

void BM_TurnInnerAgainstPlainLineRead(benchmark::State& state) {
  const morvel_test_support::TempFolder folder("duvo-bench");
  morvel_test_support::HttpsStandIn stand_in(folder.path(), morvel_test_support::Scheme::Http,
                                             morvel_test_support::Serving::Concurrent);
  morvel_test_support::AssistantService duvo(stand_in);
  const std::string origin = "http://127.0.0.1:" + std::to_string(stand_in.port());
  const morvel_test_support::ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const morvel_test_support::ScopedEnv dev(morvel_duvo::kDevOriginVariable, origin);
  std::size_t events = 0;
  const std::vector<std::string> pieces = stream_pieces(&events);

  double turn_ms = 0;
  double plain_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    duvo.script_turn(pieces);
    state.ResumeTiming();
    std::size_t seen = 0;
    Clock::time_point begin = Clock::now();
    const auto done = morvel_duvo::turn_inner(origin, "t", kConversation, bj::object(),
                                              std::nullopt, [&seen](std::string_view, bj::value) {
                                                ++seen;
                                                return true;
                                              });
    turn_ms += millis(Clock::now() - begin);
    state.PauseTiming();
    check(done.has_value() && seen == events, "turn");
    duvo.script_turn(pieces);
    stand_in.clear_requests();
    begin = Clock::now();
    const std::size_t lines = plain_read(stand_in.port());
    plain_ms += millis(Clock::now() - begin);
    check(lines >= events * 3, "plain read");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["turn_ms"] = turn_ms / n;
  state.counters["plain_ms"] = plain_ms / n;
  state.counters["events"] = static_cast<double>(events);
  state.counters["turn_vs_goal"] = turn_ms / (2.0 * plain_ms);
}
BENCHMARK(BM_TurnInnerAgainstPlainLineRead)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// Takes every event, as a browser's open stream does.
class TakingSink final : public morvel_duvo::web::Sink {
 public:
  bool event(std::string_view, bj::value) override {
    ++events;
    return true;
  }
  bool cancelled() const override { return false; }
  std::size_t events = 0;
};

void BM_RelayTurnAgainstTurnWeb(benchmark::State& state) {
  const morvel_test_support::TempFolder folder("duvo-bench");
  morvel_test_support::HttpsStandIn stand_in(folder.path(), morvel_test_support::Scheme::Http,
                                             morvel_test_support::Serving::Concurrent);
  morvel_test_support::AssistantService duvo(stand_in);
  const std::string origin = "http://127.0.0.1:" + std::to_string(stand_in.port());
  const morvel_test_support::ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const morvel_test_support::ScopedEnv dev(morvel_duvo::kDevOriginVariable, origin);
  std::size_t events = 0;
  std::vector<std::string> pieces = stream_pieces(&events);
  pieces.push_back(morvel_test_support::sse("done", R"({"role":"member"})"));
  const morvel_duvo::web::Target target{origin, "t", "Desktop"};
  auto made = morvel_duvo::web::Relay::create(folder.path(), "setlist",
                                              [&target] { return morvel_base::Result(target); });
  check(made.has_value(), "relay");
  const std::shared_ptr<morvel_duvo::web::Relay> relay = *made;
  relay->suspend(true);
  const std::string key(64, 'a');
  const std::string conversation = duvo.add_conversation("member");
  check(relay->store_conversation(key, conversation, "uitgever", 0).has_value(), "record");
  morvel_duvo::web::Request request;
  request.path = "duvo/turn";
  request.body = bj::object{{"message", "Hoi"}};
  // The status check is made once, before the timed runs.
  check(relay->remember_protocol(origin, "t", bj::parse(R"({"channel":"web","role":"member"})")),
        "status");

  double relay_ms = 0;
  double web_ms = 0;
  double touch_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    duvo.script_turn(pieces);
    check(relay->remember_protocol(origin, "t", bj::parse(R"({"channel":"web","role":"member"})")),
          "status");
    TakingSink sink;
    state.ResumeTiming();
    Clock::time_point begin = Clock::now();
    const auto outcome = relay->run(key, target, request, sink);
    relay_ms += millis(Clock::now() - begin);
    state.PauseTiming();
    check(outcome.index() == 0 && sink.events > 1, "relay turn");
    duvo.script_turn(pieces);
    begin = Clock::now();
    const auto done = morvel_duvo::turn_web(origin, "t", key, conversation, request.body,
                                            [](std::string_view, bj::value) { return true; });
    web_ms += millis(Clock::now() - begin);
    check(done.has_value(), "turn_web");
    // The relay's one write of the record before its turn, which is no part of the mapping.
    begin = Clock::now();
    check(relay->touch(key).has_value(), "touch");
    touch_ms += millis(Clock::now() - begin);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["relay_ms"] = relay_ms / n;
  state.counters["turn_web_ms"] = web_ms / n;
  state.counters["touch_ms"] = touch_ms / n;
  // The mapping's share: the relay's turn without its record's write.
  state.counters["relay_vs_goal"] = (relay_ms - touch_ms) / (1.3 * web_ms);
}
BENCHMARK(BM_RelayTurnAgainstTurnWeb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
