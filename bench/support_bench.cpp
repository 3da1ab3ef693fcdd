// A band device takes a support reply of 16 KB whose diagnosis is built to make the
// redaction work hard (peer/tests/hostile_diagnosis.h), from the peer tests' far end on
// loopback. Beside the session runs a thread that takes the peer state every millisecond,
// as the output engine does every 5 ms while a cue waits, and notes the longest wait. Goal:
// the state is never held longer than 5 ms (max_state_wait_ms below 5), for a reply that
// answers the device's pending request and for one that answers nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/src/json.h"
#include "base/src/uuid.h"
#include "network/src/diagnostics.h"
#include "peer/src/support.h"
#include "peer/tests/far_end.h"
#include "peer/tests/hostile_diagnosis.h"
#include "peer/tests/peer_fixture.h"

namespace {

namespace bj = boost::json;
namespace support = morvel_peer::support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "support_bench: %s failed\n", what);
    std::exit(1);
  }
}

// One support step with the far end `far_id`: sends `frame`, reads the device's.
void session(morvel_peer::testing::Device& device, const std::string& code,
             const std::string& far_id, const support::Frame& frame) {
  morvel_peer::testing::FarEnd far = morvel_peer::testing::before_support(device, code, far_id);
  check(far.wire.send_text(support::checked_frame(frame).value()).has_value(), "send");
  check(far.wire.read<support::Frame>().has_value(), "read");
  (void)far.wire.read_text();  // Until the device has closed the session.
}

void BM_HostileReplyAgainstTheStateLock(benchmark::State& bench, bool answers_a_request) {
  morvel_peer::testing::Device device("support-bench");
  const std::string code = morvel_peer::testing::create_band(device, "Toetsen");
  const bj::value diagnosis = morvel_peer::testing::hostile_diagnosis();
  check(morvel_base::json::canonical_text(diagnosis).size() <=
            morvel_network::diagnostics::kMaxReportBytes,
        "diagnosis size");
  double longest_ms = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    const std::string far_id = morvel_base::uuid::new_v4();
    session(device, code, far_id, {});  // Known and connected from now on.
    std::string id = morvel_base::uuid::new_v4();
    if (answers_a_request) {
      const auto asked = device.peer().support_request(far_id, "Telvi", true);
      check(asked.has_value(), "request");
      id = std::string(asked->at("request_id").as_string());
    }
    const support::Reply reply{id, device.id(), far_id, diagnosis};
    std::atomic<bool> done{false};
    std::chrono::duration<double, std::milli> longest{0};
    std::thread watcher([&] {
      while (!done.load()) {
        const Clock::time_point asked = Clock::now();
        {
          auto state = device.service()->inner()->state.lock();
          check(state.has_value(), "state lock");
        }
        longest =
            std::max<std::chrono::duration<double, std::milli>>(longest, Clock::now() - asked);
        std::this_thread::sleep_for(1ms);
      }
    });
    bench.ResumeTiming();
    session(device, code, far_id, {1, {}, {reply}});
    bench.PauseTiming();
    done.store(true);
    watcher.join();
    if (answers_a_request) {
      check(device.peer().support_status("Telvi", true, id)->at("state") == "answered", "answered");
      // Let the next round ask afresh: the store allows one pending request at a time.
      device.service()->inner()->state.lock().value()->support = {};
    }
    longest_ms = std::max(longest_ms, longest.count());
    bench.ResumeTiming();
  }
  bench.counters["max_state_wait_ms"] = longest_ms;
}

BENCHMARK_CAPTURE(BM_HostileReplyAgainstTheStateLock, answering_a_request, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_HostileReplyAgainstTheStateLock, answering_nothing, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
