// Opening the show library (bench_library.h: 2,000 songs, 300 setlists, 2,000 presets, 9,000
// revisions, about 6 MB): library.json read, checked and joined by Controller::create, against
// a bare Boost.JSON parse of the same file in the same run. The target: opening costs at most
// twice the bare parse. Both read the file inside the timed region; freeing what they built is
// left outside it. The CPU column is that of every thread of the process, the helpers that
// opening spreads its checks over included. Each runs five times, the two in turns, and the
// ratio is that of their medians: a moment of other work on the machine then moves one
// measurement of each, not the whole of one of them.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "base/src/files.h"
#include "base/src/heap.h"
#include "bench/bench_library.h"
#include "bench/ratio_reporter.h"
#include "core/src/controller.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace morvel_show_core;
using bench::check;

// Writes the library once per process; the file lives as long as the benchmark program. The
// heap keeps freed blocks as in the application, for both measurements alike.
const fs::path& library() {
  static const bool heap = morvel_base::heap::keep_freed_blocks();
  check(heap, "heap");
  static const bench::TempFolder folder("library-bench");
  static const fs::path written = [] {
    const fs::path path = folder.path() / "library.json";
    const auto controller = Controller::from_data(path, bench::show_library(), Persistence::Saved);
    check(controller.has_value() && controller->save().has_value(), "save");
    std::fprintf(stderr, "library.json: %zu bytes, %zu revisions\n",
                 controller->data().to_text().size(), controller->data().store.revision_count());
    return path;
  }();
  return written;
}

// Runs `open` once per iteration; what it returns is freed with the timer stopped.
template <typename Open>
void measure(benchmark::State& state, Open open) {
  for (auto _ : state) {
    auto opened = open();
    benchmark::DoNotOptimize(opened);
    state.PauseTiming();
    opened.reset();
    state.ResumeTiming();
  }
}

void BM_BareParse(benchmark::State& state) {
  const fs::path& path = library();
  measure(state, [&] {
    const auto text = morvel_base::files::read_file(path, kMaxLibraryFile);
    check(text.has_value(), "read");
    return std::optional<bj::value>(bj::parse(*text));
  });
}
constexpr int kRepetitions = 5;

BENCHMARK(BM_BareParse)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions);

void BM_OpenLibrary(benchmark::State& state) {
  const fs::path& path = library();
  measure(state, [&] {
    Result<Controller> controller = Controller::create(path);
    check(controller.has_value(), "open");
    return std::optional<Controller>(std::move(controller).value());
  });
}
BENCHMARK(BM_OpenLibrary)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the two in turns, unless the command line says otherwise.
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  const auto args = std::make_unique<char*[]>(static_cast<std::size_t>(argc) + 2);
  args[0] = argv[0];
  args[1] = interleaving.data();
  std::copy(argv + 1, argv + argc, args.get() + 2);
  int count = argc + 1;
  benchmark::Initialize(&count, args.get());
  morvel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto name = [](const char* benchmark) {
    return std::string(benchmark) + "/repeats:" + std::to_string(kRepetitions) +
           "/process_time/real_time";
  };
  reporter.print_ratio("opening the library against a bare parse of the same file",
                       name("BM_OpenLibrary").c_str(), name("BM_BareParse").c_str(), 2.0);
  benchmark::Shutdown();
  return 0;
}
