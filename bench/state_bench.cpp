// Speed of the state snapshot on a large band library: 2,000 songs with lyrics and chords,
// 60 setlists of which 10 smart lists, 200 presets and a chosen project view with variants
// for 200 songs. Every action answers a fresh snapshot and nothing is cached, so it runs under
// the controller's lock after each one. The target: building the snapshot costs at most three
// times writing it as canonical text (BM_SerialiseState), measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/src/json.h"
#include "core/src/controller.h"
#include "core/src/midi.h"
#include "core/src/records.h"
#include "core/src/scopes.h"
#include "core/src/smartlists.h"

namespace {

namespace bj = boost::json;
using namespace morvel_show_core;

constexpr int kSongs = 2'000;
constexpr int kSets = 60;
constexpr int kSmartSets = 10;
constexpr int kPresets = 200;
constexpr int kVariants = 200;
constexpr std::string_view kProjectId = "99999999-8888-4777-8666-555555555555";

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

Song song(int number) {
  Song record;
  record.id = numbered_id(1, number);
  record.title = "Nummer " + std::to_string(number);
  record.artist = "Band";
  record.key = "Am";
  record.bpm = static_cast<std::uint16_t>(80 + number % 80);
  record.duration_seconds = static_cast<std::uint16_t>(180 + number % 120);
  record.lyrics = std::string(600, 'l');
  record.chords = std::string(200, 'c');
  return record;
}

Setlist setlist(int number) {
  Setlist record;
  record.id = numbered_id(2, number);
  record.name = "Optreden " + std::to_string(number);
  if (number < kSmartSets) {
    smartlists::Spec spec;
    spec.rules.push_back(
        {smartlists::field::kTitle, smartlists::op::kContains, std::to_string(10 + number)});
    record.source_fields.emplace(std::string(smartlists::kSpecKey), spec.to_text());
    return record;
  }
  for (int i = 0; i < 20; ++i) {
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

const Controller& library() {
  static const Controller built = [] {
    Data data = Controller::fresh_data();
    const auto put = [&](const std::string& key, const bj::value& value) {
      const auto edited = data.store.edit(key, data.actor, value, data.store.heads(key));
      check(edited.has_value(), edited.has_value() ? "" : edited.error().c_str());
    };
    for (int i = 0; i < kPresets; ++i) {
      put(std::string(midi::kPresetKeyPrefix) + numbered_id(3, i), preset(i).to_json());
    }
    for (int i = 0; i < kSongs; ++i) {
      put(std::string(kSongPrefix) + numbered_id(1, i), song(i).to_json());
    }
    for (int i = 0; i < kSets; ++i) {
      put(std::string(kSetPrefix) + numbered_id(2, i), setlist(i).to_json());
    }
    const std::string project(kProjectId);
    put(std::string(scopes::kProjectPrefix) + project,
        scopes::Definition{project, "Tour"}.to_json());
    for (int i = 0; i < kVariants; ++i) {
      const std::string song_id = numbered_id(1, i * (kSongs / kVariants));
      const scopes::Layer layer{scopes::layer_id(scopes::kProject, project, song_id),
                                song_id,
                                project,
                                {{"key", "D"}, {"notes", "tour"}}};
      put(std::string(scopes::kProjectLayerPrefix) + layer.id, layer.to_json());
    }
    data.scopes.context.project = project;
    data.active_set = numbered_id(2, kSets - 1);
    data.current = numbered_id(1, ((kSets - 1) * 7 + 3) % kSongs);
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
