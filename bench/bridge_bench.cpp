// Speed of the application's bridge handler on the show library (bench_library.h: 2,000
// songs, 300 setlists, 2,000 presets, its store under 6 MiB), with a real peer service on
// loopback, each against the show controller's own work in the same run:
//   - "library/exchange" of a browser that sends its whole store (the same one: the merge
//     changes nothing) through SetlistHandler::call, against the controller's import, export
//     and the two digests alone; goal: at most 1.2 times;
//   - watch_key, against revision_digest plus the two peer calls it makes; goal: at most 1.5
//     times.
// The ratios are printed after the runs.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "app/src/browser_bridge.h"
#include "bench/bench_library.h"
#include "bench/bridge_library.h"
#include "bench/ratio_reporter.h"
#include "core/src/controller.h"
#include "peer/src/service.h"

namespace {

namespace bj = boost::json;
using morvel_show_core::bench::check;

using Bridge = morvel_bench::BridgeLibrary;

Bridge& bridge() {
  static Bridge shared;  // Built once for every benchmark of the run.
  return shared;
}

morvel_browser_bridge::grants::Claims writable_link() {
  morvel_browser_bridge::grants::Claims claims;
  claims.id = "grant";
  claims.browser = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
  claims.service = "setlist";
  claims.writable = true;
  return claims;
}

void BM_ExchangeThroughTheHandler(benchmark::State& state) {
  Bridge& b = bridge();
  const auto claims = writable_link();
  for (auto _ : state) {
    state.PauseTiming();
    bj::value body(bj::object{{"store", b.store()}});
    state.ResumeTiming();
    auto answer = b.handler().call(claims, "library/exchange", std::move(body), std::nullopt);
    check(answer.has_value(), "exchange");
    state.PauseTiming();
    answer = bj::value();
    state.ResumeTiming();
  }
}
// A few hundred milliseconds each: enough runs that a busy machine's moments even out.
BENCHMARK(BM_ExchangeThroughTheHandler)->Unit(benchmark::kMillisecond)->MinTime(4);

void BM_ControllerImportExportAndDigests(benchmark::State& state) {
  Bridge& b = bridge();
  for (auto _ : state) {
    state.PauseTiming();
    bj::value body(bj::object{{"text", b.store()}});
    state.ResumeTiming();
    auto held = b.controller()->lock();
    const std::string before = (*held)->revision_digest();
    check((*held)->api("sync/import_text", body).has_value(), "import");
    const std::string after = (*held)->revision_digest();
    auto exported = (*held)->api("sync/export_text", bj::object());
    check(exported.has_value(), "export");
    benchmark::DoNotOptimize(before != after);
    state.PauseTiming();
    exported = bj::value();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ControllerImportExportAndDigests)->Unit(benchmark::kMillisecond)->MinTime(4);

void BM_WatchKey(benchmark::State& state) {
  Bridge& b = bridge();
  for (auto _ : state) {
    const std::optional<std::string> key = b.handler().watch_key();
    check(key.has_value(), "watch key");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_WatchKey)->Unit(benchmark::kMicrosecond);

void BM_DigestAndPeerCalls(benchmark::State& state) {
  Bridge& b = bridge();
  for (auto _ : state) {
    auto position = b.peer().browser_position();
    auto leadership = b.peer().browser_leadership();
    check(position.has_value() && leadership.has_value(), "peer");
    std::string digest = (*b.controller()->lock())->revision_digest();
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_DigestAndPeerCalls)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("library/exchange through the handler against the controller's own work",
                       "BM_ExchangeThroughTheHandler/min_time:4.000",
                       "BM_ControllerImportExportAndDigests/min_time:4.000", 1.2);
  reporter.print_ratio("watch_key against revision_digest and the two peer calls", "BM_WatchKey",
                       "BM_DigestAndPeerCalls", 1.5);
  benchmark::Shutdown();
  return 0;
}
