// Importing a large bundle: 2,000 songs, each calling one of 2,000 presets, into an empty
// library through Controller::api("library/import_bundle"), saved to library.json in a
// temporary folder and answered with the state snapshot. The target: under 1 s per import.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/src/controller.h"
#include "core/src/library_import.h"
#include "core/src/midi.h"
#include "core/src/records.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace morvel_show_core;

constexpr int kSongs = 2'000;
constexpr int kPresets = 2'000;

std::string numbered_id(int kind, int number) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0b7d-4c55-9a63-%012d", kind, number);
  return text;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

bj::value bundle_body() {
  library_import::Bundle bundle;
  for (int i = 0; i < kPresets; ++i) {
    midi::Preset preset;
    preset.id = numbered_id(3, i);
    preset.name = "Klank " + std::to_string(i);
    midi::Program program;
    program.program = 5;
    preset.steps.push_back({"keys", 0, midi::Message{program}});
    bundle.presets.push_back(std::move(preset));
  }
  for (int i = 0; i < kSongs; ++i) {
    Song song;
    song.id = numbered_id(1, i);
    song.title = "Nummer " + std::to_string(i);
    song.artist = "Band";
    song.key = "Am";
    song.bpm = static_cast<std::uint16_t>(80 + i % 80);
    song.duration_seconds = static_cast<std::uint16_t>(180 + i % 120);
    song.lyrics = "Een regel tekst\nen nog een regel\n";
    song.presets = {numbered_id(3, i % kPresets)};
    bundle.songs.push_back(std::move(song));
  }
  return bundle.to_json();
}

// A temporary folder for library.json, removed when the benchmark program ends.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("import-bench-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void BM_ImportBundle(benchmark::State& state) {
  const bj::value body = bundle_body();
  const Folder folder;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Controller> controller;
    {
      Result<Controller> made = Controller::from_data(folder.path / "library.json",
                                                      Controller::fresh_data(), Persistence::Saved);
      check(made.has_value(), "fresh controller");
      controller.emplace(std::move(made).value());
    }
    state.ResumeTiming();
    Result<bj::value> answer = controller->api("library/import_bundle", body);
    check(answer.has_value(), answer.has_value() ? "" : answer.error().c_str());
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    check(controller->data().store.revision_count() == kSongs + kPresets, "revisions");
    controller.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportBundle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
