// Speed of the job stamp on the show library (bench_library.h: 2,000 songs, 300 setlists,
// 2,000 presets, 9,000 revisions). The cue job executor stamps the show state on every wake
// while a job runs, up to 200 times a second, under the controller's lock, so one stamp of an
// unchanged library must cost a few microseconds, not a pass over the store. BM_Stamp measures
// that steady case; BM_StampAfterEdit one edit of a song followed by a stamp, the cost the
// first wake after a change pays (the store's digest is brought up to date for that one item).
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_library.h"
#include "core/src/controller.h"
#include "core/tests/controller_test_access.h"
#include "output/src/resolve.h"

namespace {

using namespace morvel_show_core;
using bench::check;

Controller& library() {
  static Controller built = [] {
    auto controller =
        Controller::from_data("library.json", bench::show_library(), Persistence::Private);
    check(controller.has_value(), controller.has_value() ? "" : controller.error().c_str());
    return std::move(controller).value();
  }();
  return built;
}

void BM_Stamp(benchmark::State& state) {
  const Controller& controller = library();
  check(morvel_output::stamp(controller).size() == 64, "stamp");
  for (auto _ : state) {
    std::string text = morvel_output::stamp(controller);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Stamp)->Unit(benchmark::kMicrosecond);

void BM_StampAfterEdit(benchmark::State& state) {
  Controller& controller = library();
  const std::string key = std::string(kSongPrefix) + bench::song_id(7);
  // Each iteration writes one more revision of the same song; the store has room for a few
  // hundred more, hence the fixed iteration count.
  int version = 1'000;
  for (auto _ : state) {
    state.PauseTiming();
    bench::put(morvel_show_core::ControllerTestAccess::data(controller), key,
               bench::show_song(7, ++version).to_json());
    state.ResumeTiming();
    std::string text = morvel_output::stamp(controller);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StampAfterEdit)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
