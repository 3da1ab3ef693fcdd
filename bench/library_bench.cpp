// Opening a large band library: library.json with 2,000 songs, 300 setlists, 2,000 presets
// and 10,000 revisions, read, checked and joined by Controller::create, against a bare parse
// of the same file in the same run. The target: opening costs at most twice the bare parse.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/src/files.h"
#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/records.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace morvel_show_core;

constexpr int kSongs = 2'000;
constexpr int kSets = 300;
constexpr int kPresets = 2'000;
constexpr int kRevisions = 10'000;

std::string numbered_id(int kind, int number) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0b7d-4c55-9a63-%012d", kind, number);
  return text;
}

Song song(int number, int version) {
  Song record;
  record.id = numbered_id(1, number);
  record.title = "Nummer " + std::to_string(number) + "." + std::to_string(version);
  record.artist = "Band";
  record.key = "Am";
  record.bpm = static_cast<std::uint16_t>(80 + number % 80);
  record.duration_seconds = static_cast<std::uint16_t>(180 + number % 120);
  record.presets = {numbered_id(3, number % kPresets)};
  return record;
}

Setlist setlist(int number) {
  Setlist record;
  record.id = numbered_id(2, number);
  record.name = "Optreden " + std::to_string(number);
  for (int i = 0; i < 6; ++i) {
    record.songs.push_back(numbered_id(1, (number * 7 + i) % kSongs));
  }
  return record;
}

midi::Preset preset(int number) {
  midi::Preset record;
  record.id = numbered_id(3, number);
  record.name = "Klank " + std::to_string(number);
  midi::Program program;
  program.program = 5;
  record.steps.push_back({"keys", 0, midi::Message{program}});
  return record;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what);
    std::abort();
  }
}

// Writes the library once per process and answers its path and text.
struct Library {
  fs::path path;
  std::string text;
  // The file lives as long as the benchmark program; its folder goes with it.
  ~Library() {
    std::error_code ignored;
    fs::remove_all(path.parent_path(), ignored);
  }
};

const Library& library() {
  static const Library written = [] {
    Data data = Controller::fresh_data();
    const auto put = [&](const std::string& key, const bj::value& value) {
      const auto edited = data.store.edit(key, data.actor, value, data.store.heads(key));
      if (!edited.has_value()) {
        std::fprintf(stderr, "%zu revisions, %zu bytes\n", data.store.revision_count(),
                     data.store.text_size());
      }
      check(edited.has_value(), edited.has_value() ? "" : edited.error().c_str());
    };
    for (int i = 0; i < kPresets; ++i) {
      put("preset:" + numbered_id(3, i), preset(i).to_json());
    }
    for (int i = 0; i < kSets; ++i) {
      put("set:" + numbered_id(2, i), setlist(i).to_json());
    }
    for (int i = 0; i < kRevisions - kPresets - kSets; ++i) {
      put("song:" + numbered_id(1, i % kSongs), song(i % kSongs, i / kSongs).to_json());
    }
    const fs::path folder =
        fs::temp_directory_path() / ("library-bench-" + std::to_string(::getpid()));
    const fs::path path = folder / "library.json";
    std::string text = data.to_text();
    const auto controller = Controller::from_data(path, std::move(data), Persistence::Saved);
    check(controller.has_value() && controller->save().has_value(), "save");
    std::fprintf(stderr, "library.json: %zu bytes\n", text.size());
    return Library{path, std::move(text)};  // Built in place: no copy removes the folder.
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
