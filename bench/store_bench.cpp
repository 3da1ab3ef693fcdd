// Speed of the revisioned store at the size of a large band library: 2,000 songs with
// 10,000 revisions. The target: one edit costs at most 5 % of one full validation.
#include <string>

#include <benchmark/benchmark.h>

#include "base/src/clock.h"
#include "bench/bench_library.h"
#include "core/src/sync.h"

namespace {

namespace bj = boost::json;
using morvel_show_core::sync::Store;

constexpr int kSongs = 2'000;

bj::value song(int number, int version) {
  bj::object value;
  value["id"] = "6f1c2a4e-0b7d-4c55-9a63-" + std::to_string(100'000'000'000 + number);
  value["title"] = "Nummer " + std::to_string(number) + " versie " + std::to_string(version);
  value["artist"] = "De Band";
  value["key"] = "Am";
  value["tempo"] = 96 + number % 60;
  value["duration"] = 180.5 + version;
  value["lyrics"] = std::string(120, 'l');
  value["notes"] = "Intro twee keer, dan refrein.";
  value["active"] = true;
  value["presets"] = bj::array{"a1b2", "c3d4"};
  return value;
}

std::string key_of(int number) { return "song:" + std::to_string(number); }

// Every song gets revisions until the store holds `revisions` in all; each device edit
// names the former head, as the controller does.
Store library_with(int revisions) {
  return morvel_show_core::bench::song_store(revisions, kSongs, "bench-device", song);
}

// Two devices that share 8,500 revisions and then both edit the same 500 songs.
struct DivergedPair {
  Store ours;
  Store theirs;
};

DivergedPair diverged() {
  const Store shared = library_with(8'500);
  DivergedPair pair{shared, shared};
  for (int number = 0; number < 500; ++number) {
    (void)pair.ours.edit(key_of(number), "ours", song(number, 90), pair.ours.heads(key_of(number)));
    (void)pair.theirs.edit(key_of(number), "theirs", song(number, 91),
                           pair.theirs.heads(key_of(number)));
  }
  return pair;
}

void BM_FullValidation(benchmark::State& state) {
  const bj::value package = library_with(10'000).to_json();
  for (auto _ : state) {
    state.PauseTiming();
    const Store received = *Store::from_json(package);  // Not validated yet.
    state.ResumeTiming();
    benchmark::DoNotOptimize(received.validate().has_value());
  }
}
BENCHMARK(BM_FullValidation)->Unit(benchmark::kMillisecond);

void BM_Merge(benchmark::State& state) {
  const DivergedPair pair = diverged();
  const bj::value package = pair.theirs.to_json();
  for (auto _ : state) {
    state.PauseTiming();
    Store ours = pair.ours;
    const Store received = *Store::from_json(package);
    state.ResumeTiming();
    benchmark::DoNotOptimize(ours.merge(received).has_value());
  }
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond);

void BM_JoinLatest(benchmark::State& state) {
  DivergedPair pair = diverged();
  (void)pair.ours.merge(pair.theirs);
  for (auto _ : state) {
    state.PauseTiming();
    Store merged = pair.ours;
    state.ResumeTiming();
    benchmark::DoNotOptimize(merged.join_latest().has_value());
  }
}
BENCHMARK(BM_JoinLatest)->Unit(benchmark::kMillisecond);

// One edit of a library that was loaded and validated; every iteration edits another song,
// so the store grows from 9,500 towards 10,000 revisions.
void BM_OneEdit(benchmark::State& state) {
  Store store = library_with(9'500);
  (void)store.validate();
  int i = 0;
  for (auto _ : state) {
    const int number = i++ % kSongs;
    benchmark::DoNotOptimize(
        store.edit(key_of(number), "bench-device", song(number, 50), store.heads(key_of(number)))
            .has_value());
  }
}
BENCHMARK(BM_OneEdit)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
