// Speed of the state snapshot on the show library (bench_library.h: 2,000 songs, 300 setlists
// of which 10 smart lists, 2,000 presets, a chosen project view with variants for 200 songs,
// 9,000 revisions). Every action answers a snapshot, so it runs under the controller's lock
// after each one. The target: building the snapshot costs at most three times writing it as
// canonical text (BM_SerialiseState), measured in the same run. Each snapshot is freed with
// the timer stopped.
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "base/src/json.h"
#include "bench/bench_library.h"
#include "core/src/controller.h"

namespace {

namespace bj = boost::json;
using namespace morvel_show_core;
using bench::check;

const Controller& library() {
  static const Controller built = [] {
    auto controller =
        Controller::from_data("library.json", bench::show_library(), Persistence::Private);
    check(controller.has_value(), controller.has_value() ? "" : controller.error().c_str());
    return std::move(controller).value();
  }();
  return built;
}

void BM_State(benchmark::State& state) {
  const Controller& controller = library();
  for (auto _ : state) {
    std::optional<bj::value> snapshot = controller.state();
    benchmark::DoNotOptimize(snapshot);
    state.PauseTiming();
    snapshot.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_State)->Unit(benchmark::kMillisecond);

void BM_SerialiseState(benchmark::State& state) {
  const bj::value snapshot = library().state();
  const bj::array& blocked = snapshot.at("view").at("blocked").as_array();
  check(blocked.empty(), "every variant applies");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = morvel_base::json::canonical_text(snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerialiseState)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
