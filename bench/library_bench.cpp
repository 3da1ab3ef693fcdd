// Opening a large band library: library.json with 2,000 songs, 300 setlists, 2,000 presets
// and 10,000 revisions, read, checked and joined by Controller::create, against a bare parse
// of the same file in the same run. The target: opening costs at most twice the bare parse.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/src/files.h"
#include "bench/bench_library.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/records.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace morvel_show_core;
using bench::check;
using bench::put;

constexpr int kSongs = 2'000;
constexpr int kSets = 300;
constexpr int kPresets = 2'000;
constexpr int kRevisions = 10'000;

// The song `number` in its `version`-th revision, calling one preset.
Song song(int number, int version) {
  Song record = bench::song(number);
  record.title += "." + std::to_string(version);
  record.presets = {bench::preset_id(number % kPresets)};
  return record;
}

// The library file's path and text.
struct Library {
  fs::path path;
  std::string text;
};

// Writes the library once per process; the file lives as long as the benchmark program.
const Library& library() {
  static const bench::TempFolder folder("library-bench");
  static const Library written = [] {
    Data data = Controller::fresh_data();
    for (int i = 0; i < kPresets; ++i) {
      put(data, "preset:" + bench::preset_id(i), bench::preset(i).to_json());
    }
    for (int i = 0; i < kSets; ++i) {
      put(data, "set:" + bench::set_id(i), bench::setlist(i, 6, kSongs).to_json());
    }
    for (int i = 0; i < kRevisions - kPresets - kSets; ++i) {
      put(data, "song:" + bench::song_id(i % kSongs), song(i % kSongs, i / kSongs).to_json());
    }
    const fs::path path = folder.path() / "library.json";
    std::string text = data.to_text();
    const auto controller = Controller::from_data(path, std::move(data), Persistence::Saved);
    check(controller.has_value() && controller->save().has_value(), "save");
    std::fprintf(stderr, "library.json: %zu bytes\n", text.size());
    return Library{path, std::move(text)};
  }();
  return written;
}

void BM_BareParse(benchmark::State& state) {
  const Library& file = library();
  for (auto _ : state) {
    const auto text = morvel_base::files::read_file(file.path, kMaxLibraryFile);
    benchmark::DoNotOptimize(bj::parse(*text));
  }
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_OpenLibrary(benchmark::State& state) {
  const Library& file = library();
  for (auto _ : state) {
    auto controller = Controller::create(file.path);
    check(controller.has_value(), "open");
    benchmark::DoNotOptimize(controller);
  }
}
BENCHMARK(BM_OpenLibrary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
