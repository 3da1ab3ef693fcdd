// Importing a large bundle: 2,000 songs, each calling one of 2,000 presets, into an empty
// library through Controller::api("library/import_bundle"), saved to library.json in a
// temporary folder and answered with the state snapshot. The target: under 1 s per import.
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_library.h"
#include "core/src/controller.h"
#include "core/src/library_import.h"
#include "core/src/midi.h"
#include "core/src/records.h"

namespace {

namespace bj = boost::json;
using namespace morvel_show_core;
using bench::check;

constexpr int kSongs = 2'000;
constexpr int kPresets = 2'000;

bj::value bundle_body() {
  library_import::Bundle bundle;
  for (int i = 0; i < kPresets; ++i) {
    bundle.presets.push_back(bench::preset(i));
  }
  for (int i = 0; i < kSongs; ++i) {
    Song song = bench::song(i);
    song.lyrics = "Een regel tekst\nen nog een regel\n";
    // Song i calls preset i. The remainder matters only once kSongs exceeds kPresets: with 2,500
    // songs, song 2,300 would call preset 300, still one that the bundle carries.
    song.presets = {bench::preset_id(i % kPresets)};
    bundle.songs.push_back(std::move(song));
  }
  return bundle.to_json();
}

void BM_ImportBundle(benchmark::State& state) {
  // Built once and reused for each import, so making the bundle stays outside the timing.
  const bj::value body = bundle_body();
  const bench::TempFolder folder("import-bench");
  for (auto _ : state) {
    state.PauseTiming();
    // The optional lets reset() below destroy the controller while the timer is stopped; a plain
    // local would be freed at the end of the iteration, with the timer running again.
    std::optional<Controller> controller;
    {
      Result<Controller> made = Controller::from_data(folder.path() / "library.json",
                                                      Controller::fresh_data(), Persistence::Saved);
      check(made.has_value(), "fresh controller");
      controller.emplace(std::move(made).value());
    }
    state.ResumeTiming();
    Result<bj::value> answer = controller->api("library/import_bundle", body);
    check(answer.has_value(), answer.has_value() ? "" : answer.error().c_str());
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    // One revision for each song and each preset, 2,000 + 2,000 = 4,000, as the library began
    // empty; a partial import would not reach this count.
    check(controller->data().store.revision_count() == kSongs + kPresets, "revisions");
    controller.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportBundle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
