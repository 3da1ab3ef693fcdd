// Speed of the library's revision digest at the size of a large band library: 2,000 songs
// with 10,000 revisions. The router takes it twice around every library action and the peer
// link once per session, and it keeps no cache, so each call walks the whole store.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

std::string key_of(int number) { return "song:" + std::to_string(number); }

// Five revisions per song, each naming the former head, as the controller's edits do.
Store library() {
  Store store = Store::create("shared");
  for (int i = 0; i < kRevisions; ++i) {
    const int number = i % kSongs;
    const auto edited = store.edit(key_of(number), "bench-device", song(number, i / kSongs),
                                   store.heads(key_of(number)));
    if (!edited.has_value()) {
      std::fprintf(stderr, "edit %d: %s\n", i, edited.error().c_str());
      std::abort();
    }
  }
  return store;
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
