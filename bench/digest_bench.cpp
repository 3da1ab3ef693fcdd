// Speed of the library's revision digest at the size of a large band library: 2,000 songs
// with 10,000 revisions. The router takes it twice around every library action and the peer
// link once per session, and it keeps no cache, so each call walks the whole store.
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_library.h"
#include "core/src/following.h"
#include "core/src/sync.h"

namespace {

namespace bj = boost::json;
using morvel_show_core::sync::Store;

constexpr int kSongs = 2'000;
constexpr int kRevisions = 10'000;

bj::value song(int number, int version) {
  bj::object value;
  value["id"] = "6f1c2a4e-0b7d-4c55-9a63-" + std::to_string(100'000'000'000 + number);
  value["title"] = "Nummer " + std::to_string(number) + " versie " + std::to_string(version);
  value["artist"] = "De Band";
  value["tempo"] = 96 + number % 60;
  value["lyrics"] = std::string(120, 'l');
  return value;
}

// Five revisions per song, each naming the former head, as the controller's edits do.
Store library() {
  return morvel_show_core::bench::song_store(kRevisions, kSongs, "bench-device", song);
}

void BM_RevisionDigest(benchmark::State& state) {
  const Store store = library();
  for (auto _ : state) {
    benchmark::DoNotOptimize(morvel_show_core::following::revision_digest(store));
  }
}
BENCHMARK(BM_RevisionDigest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
