// Speed of the state snapshot on a large band library: 2,000 songs with lyrics and chords,
// 60 setlists of which 10 smart lists, 200 presets and a chosen project view with variants
// for 200 songs. Every action answers a fresh snapshot and nothing is cached, so it runs under
// the controller's lock after each one. The target: building the snapshot costs at most three
// times writing it as canonical text (BM_SerialiseState), measured in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "base/src/json.h"
#include "bench/bench_library.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/scopes.h"
#include "core/src/smartlists.h"

namespace {

namespace bj = boost::json;
using namespace morvel_show_core;
using bench::check;
using bench::put;
using bench::song_id;

constexpr int kSongs = 2'000;
constexpr int kSets = 60;
constexpr int kSmartSets = 10;
constexpr int kPresets = 200;
constexpr int kVariants = 200;
constexpr std::string_view kProjectId = "99999999-8888-4777-8666-555555555555";

Song song(int number) {
  Song record = bench::song(number);
  record.lyrics = std::string(600, 'l');
  record.chords = std::string(200, 'c');
  return record;
}

// The first kSmartSets are smart lists, the rest play 20 songs.
Setlist setlist(int number) {
  if (number < kSmartSets) {
    Setlist record = bench::setlist(number, 0, kSongs);
    smartlists::Spec spec;
    spec.rules.push_back(
        {smartlists::field::kTitle, smartlists::op::kContains, std::to_string(10 + number)});
    record.source_fields.emplace(std::string(smartlists::kSpecKey), spec.to_text());
    return record;
  }
  return bench::setlist(number, 20, kSongs);
}

const Controller& library() {
  static const Controller built = [] {
    Data data = Controller::fresh_data();
    for (int i = 0; i < kPresets; ++i) {
      put(data, std::string(midi::kPresetKeyPrefix) + bench::preset_id(i),
          bench::preset(i).to_json());
    }
    for (int i = 0; i < kSongs; ++i) {
      put(data, std::string(kSongPrefix) + song_id(i), song(i).to_json());
    }
    for (int i = 0; i < kSets; ++i) {
      put(data, std::string(kSetPrefix) + bench::set_id(i), setlist(i).to_json());
    }
    const std::string project(kProjectId);
    put(data, std::string(scopes::kProjectPrefix) + project,
        scopes::Definition{project, "Tour"}.to_json());
    for (int i = 0; i < kVariants; ++i) {
      const std::string varied = song_id(i * (kSongs / kVariants));
      const scopes::Layer layer{scopes::layer_id(scopes::kProject, project, varied),
                                varied,
                                project,
                                {{"key", "D"}, {"notes", "tour"}}};
      put(data, std::string(scopes::kProjectLayerPrefix) + layer.id, layer.to_json());
    }
    data.scopes.context.project = project;
    data.active_set = bench::set_id(kSets - 1);
    data.current = song_id(((kSets - 1) * 7 + 3) % kSongs);
    auto controller = Controller::from_data("library.json", std::move(data), Persistence::Private);
    check(controller.has_value(), controller.has_value() ? "" : controller.error().c_str());
    return std::move(controller).value();
  }();
  return built;
}

void BM_State(benchmark::State& state) {
  const Controller& controller = library();
  for (auto _ : state) {
    benchmark::DoNotOptimize(controller.state());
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
