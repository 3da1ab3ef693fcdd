// Choosing a song during a show: "song/select" on a library of 2,000 songs, each call a new
// selection and so one save of library.json, measured beside a bare atomic write of the same
// file text in the same run. What lies between the two is the controller's own work: the
// song lookup, serialising the library for the save and the state snapshot of the answer.
#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/src/files.h"
#include "bench/bench_library.h"
#include "core/src/controller.h"
#include "core/src/records.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace morvel_show_core;
using bench::check;
using bench::song_id;

constexpr int kSongs = 2'000;

Song song(int number) {
  Song record = bench::song(number);
  for (int line = 0; line < 12; ++line) {
    record.lyrics += "Regel " + std::to_string(line) + " van een couplet dat iedereen kent\n";
  }
  return record;
}

Controller make_library(const fs::path& path) {
  Data data = Controller::fresh_data();
  for (int i = 0; i < kSongs; ++i) {
    const std::string key = "song:" + song_id(i);
    check(data.store.edit(key, data.actor, song(i).to_json(), {}).has_value(), "song");
  }
  auto controller = Controller::from_data(path, std::move(data), Persistence::Saved);
  check(controller.has_value() && controller->save().has_value(), "save");
  return std::move(controller).value();
}

// Alternates between two songs, so every call is a new selection that must be saved.
void select_songs(benchmark::State& state, Controller& controller) {
  const bj::value bodies[] = {bj::object{{"id", song_id(0)}}, bj::object{{"id", song_id(1)}}};
  std::size_t turn = 0;
  for (auto _ : state) {
    auto answer = controller.api("song/select", bodies[turn++ % 2]);
    check(answer.has_value(), "select");
    benchmark::DoNotOptimize(answer);
  }
}

void bare_write(benchmark::State& state, const Controller& controller) {
  const std::string text = controller.data().to_text();
  for (auto _ : state) {
    const auto written = morvel_base::files::write_atomically(controller.path(), text,
                                                              morvel_base::files::Privacy::Private);
    check(written.has_value(), "write");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const bench::TempFolder folder("select-bench");
  Controller controller = make_library(folder.path() / "library.json");
  std::fprintf(stderr, "library.json: %zu bytes\n", controller.data().to_text().size());

  benchmark::RegisterBenchmark("BM_BareAtomicWrite", [&](benchmark::State& state) {
    bare_write(state, controller);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SelectSong", [&](benchmark::State& state) {
    select_songs(state, controller);
  })->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
