// A band member's tap during a show, through the page's router (show_api) on the show library
// (bench_library.h: 2,000 songs, 300 setlists, 2,000 presets, 9,000 revisions, about 6 MB),
// saved to library.json in a temporary folder: "song/select" (every call a new selection),
// "song/step" (the next song of the playing order) and "song/edit" (every call a new revision
// of a song), and the refusal of a song whose lyrics are far past their limit. The heap keeps freed
// blocks as the application sets it first thing at start-up. The floor of a tap is the write of the
// library's bytes: after every action, with the timer stopped, the same bytes are written once more
// as a bare flushed atomic write, and the ratio of the two from the same moments is "per_write"
// (target: at most 1.5). "per_save" is the same against the controller's own save. What lies
// between an action and its write is the router's and the controller's own work: the revision
// digests, the song lookup, the edit, the rollback copy, the save's serialisation and the state
// snapshot of the answer. "big_allocations" counts, per action after the first few, the allocations
// of more than 64 KiB made while it ran (target: none), through this program's own operator new.
// Beside them the smart lists: "smart/preview" of a three-rule list over the 2,000 songs
// (target: "p95_ms" at most 20), and "song/step" on the show library with its ten smart lists
// against the same library with fixed setlists only, the two taps taken in turn in one run
// (target: "with_p95_ms" no more than "without_p95_ms").
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/src/app_runtime.h"
#include "app/src/show_api.h"
#include "base/src/files.h"
#include "base/src/guarded.h"
#include "base/src/heap.h"
#include "bench/bench_library.h"
#include "core/src/controller.h"
#include "core/src/records.h"

// Allocations of more than 64 KiB while `counting` is set, for the action being timed.
namespace allocation {
constexpr std::size_t kLarge = 64 * 1024;
std::atomic<bool> counting{false};
std::atomic<std::size_t> large{0};
std::atomic<std::size_t> largest{0};

void* take(std::size_t size, std::align_val_t align = std::align_val_t{0}) {
  if (size > kLarge && counting.load(std::memory_order_relaxed)) {
    large.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  void* block = nullptr;
  const std::size_t alignment = static_cast<std::size_t>(align);
  if (alignment > alignof(std::max_align_t)) {
    block = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  } else {
    block = std::malloc(size == 0 ? 1 : size);
  }
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
}  // namespace allocation

void* operator new(std::size_t size) { return allocation::take(size); }
void* operator new[](std::size_t size) { return allocation::take(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return allocation::take(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocation::take(size, align);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace morvel_show_core;
using bench::check;
using bench::song_id;
using morvel_setlist_app_lib::AppRuntime;

// The show library behind the router as the application holds it, saved in `folder`.
class Show {
 public:
  // `smart_sets`: how many of the library's setlists are smart lists.
  explicit Show(const fs::path& folder, int smart_sets = bench::kShowSmartSets)
      : pristine_(bench::show_library(smart_sets)) {
    app_.data_dir = folder;
    reopen();
    std::fprintf(stderr, "library.json: %zu bytes, %zu revisions\n", pristine_.to_text().size(),
                 pristine_.store.revision_count());
  }

  // The library as first built, saved and opened from its file as the application opens it:
  // the edit benchmark comes back here before the store would reach one of its limits.
  void reopen() {
    const fs::path path = app_.data_dir / "library.json";
    const auto written = Controller::from_data(path, Data(pristine_), Persistence::Saved);
    check(written.has_value() && written->save().has_value(), "save");
    auto controller = Controller::create(path);
    check(controller.has_value(), "open");
    app_.controller = std::make_shared<morvel_base::Guarded<Controller>>(
        std::string(morvel_setlist_app_lib::kControllerPoisoned), std::move(controller).value());
  }

  const AppRuntime& app() const { return app_; }

  // Runs `use` on the controller under its lock.
  template <typename Use>
  auto with_controller(Use use) const {
    auto controller = app_.controller->lock();
    check(controller.has_value(), "lock");
    return use(**controller);
  }

 private:
  const Data pristine_;
  AppRuntime app_;
};

// Times the router's actions and, after each, a bare write of the same bytes and a save, for
// the counters of all three.
class PerWrite {
 public:
  // Actions before the allocations are counted: the first ones fill the caches.
  static constexpr std::size_t kWarmUp = 3;

  PerWrite() { allocation::largest = 0; }

  // Times one `action` (which answers the router's answer), counting its large allocations;
  // then frees its answer, writes the library's bytes as a bare flushed atomic write and saves
  // the library, with the benchmark's timer stopped.
  template <typename Action>
  void run(benchmark::State& state, const Show& show, Action action) {
    const bool counted = count_ >= kWarmUp;
    allocation::large = 0;
    allocation::counting = counted;
    const Clock::time_point start = Clock::now();
    std::optional<Result<bj::value>> answer = action();
    acting_ += Clock::now() - start;
    allocation::counting = false;
    if (counted) {
      large_ += allocation::large.load();
      ++counted_;
    }
    check(answer->has_value(), answer->has_value() ? "" : answer->error().c_str());
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    answer.reset();
    const auto [path, text] = show.with_controller([](const Controller& controller) {
      const Result<std::string> snapshot = controller.private_snapshot_text();
      check(snapshot.has_value(), "text");
      return std::pair(controller.path(), *snapshot);
    });
    const Clock::time_point write_start = Clock::now();
    check(morvel_base::files::write_atomically(path, text, morvel_base::files::Privacy::Private)
              .has_value(),
          "write");
    writing_ += Clock::now() - write_start;
    const Clock::time_point save_start = Clock::now();
    show.with_controller([](const Controller& controller) {
      check(controller.save().has_value(), "save");
      return 0;
    });
    saving_ += Clock::now() - save_start;
    ++count_;
  }
  void report(benchmark::State& state) const {
    const auto ms = [&](Clock::duration total) {
      return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(count_);
    };
    state.counters["action_ms"] = ms(acting_);
    state.counters["write_ms"] = ms(writing_);
    state.counters["save_ms"] = ms(saving_);
    state.counters["per_write"] = ms(acting_) / ms(writing_);
    state.counters["per_save"] = ms(acting_) / ms(saving_);
    state.counters["big_allocations"] =
        counted_ == 0 ? 0.0 : static_cast<double>(large_) / static_cast<double>(counted_);
    state.counters["largest_kib"] = static_cast<double>(allocation::largest.load()) / 1024.0;
  }

 private:
  Clock::duration acting_{};
  Clock::duration writing_{};
  Clock::duration saving_{};
  std::size_t count_ = 0;
  std::size_t counted_ = 0;
  std::size_t large_ = 0;
};

void BM_Save(benchmark::State& state, const Show& show) {
  show.with_controller([&](const Controller& controller) {
    for (auto _ : state) {
      check(controller.save().has_value(), "save");
    }
    return 0;
  });
}

void BM_BareAtomicWrite(benchmark::State& state, const Show& show) {
  const auto [path, text] = show.with_controller([](const Controller& controller) {
    return std::pair(controller.path(), controller.data().to_text());
  });
  for (auto _ : state) {
    const auto written =
        morvel_base::files::write_atomically(path, text, morvel_base::files::Privacy::Private);
    check(written.has_value(), "write");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Runs "song/select" through the router, alternating between two songs of the active
// setlist at their places, so every call is a new selection that must be saved.
void BM_RouterSelect(benchmark::State& state, const Show& show) {
  const bj::array order = show.with_controller([](const Controller& controller) {
    return controller.state().at("playback_songs").as_array();
  });
  check(order.size() >= 2, "playing order");
  const bj::value bodies[] = {bj::object{{"id", order[0]}, {"index", 0}},
                              bj::object{{"id", order[1]}, {"index", 1}}};
  std::size_t turn = 0;
  PerWrite timing;
  for (auto _ : state) {
    timing.run(state, show, [&] {
      return morvel_setlist_app_lib::show_api(show.app(), "song/select", bodies[turn++ % 2]);
    });
    state.ResumeTiming();
  }
  timing.report(state);
}

// Runs "song/step" forward through the router: every call makes the next song of the active
// setlist current, as the next button and the right arrow key do.
void BM_RouterStep(benchmark::State& state, const Show& show) {
  const bj::value body = bj::object{{"direction", 1}};
  PerWrite timing;
  for (auto _ : state) {
    timing.run(state, show,
               [&] { return morvel_setlist_app_lib::show_api(show.app(), "song/step", body); });
    state.ResumeTiming();
  }
  timing.report(state);
}

// Runs "song/edit" through the router on the current heads of one of 50 songs in turn, each
// call a new revision with other notes. Before the store would run out of room, the library
// is put back as first built, with the timer stopped.
void BM_RouterEdit(benchmark::State& state, Show& show) {
  constexpr std::size_t kRoom = 64 * 1024;
  std::size_t turn = 0;
  const auto next_body = [&] {
    const int number = static_cast<int>(turn % 50);
    Song song = bench::show_song(number, 0);
    song.notes = "Aangepast voor de bench, ronde " + std::to_string(turn);
    ++turn;
    bj::array heads;
    show.with_controller([&](const Controller& controller) {
      for (const std::string& head : controller.data().store.heads("song:" + song.id)) {
        heads.emplace_back(head);
      }
      return 0;
    });
    return bj::value(bj::object{{"song", song.to_json()}, {"heads", std::move(heads)}});
  };
  bj::value body = next_body();
  PerWrite timing;
  for (auto _ : state) {
    timing.run(state, show,
               [&] { return morvel_setlist_app_lib::show_api(show.app(), "song/edit", body); });
    const bool full = show.with_controller([&](const Controller& controller) {
      const sync::Store& store = controller.data().store;
      return store.revision_count() + 1 >= sync::kMaxRevisions ||
             store.text_size() + kRoom > sync::kMaxStoreText;
    });
    if (full) {
      show.reopen();
    }
    body = next_body();
    state.ResumeTiming();
  }
  timing.report(state);
}

// Runs "song/edit" through the router with 5,000 lines of lyrics (225 KB; a song takes 32,000
// bytes) on the current heads of a song, as a paste into the song editor sends them: refused
// with "Nummergegevens ongeldig", the library untouched. "refusal_ms" is one refusal (target:
// under 100 ms).
void BM_RouterRefusesOversizedSong(benchmark::State& state, const Show& show) {
  Song song = bench::show_song(7, 0);
  song.lyrics.clear();
  for (int line = 0; line < 5000; ++line) {
    char text[64];
    std::snprintf(text, sizeof text, "Regel %04d van een te lange songtekst, la la\n", line);
    song.lyrics += text;
  }
  bj::array heads;
  show.with_controller([&](const Controller& controller) {
    for (const std::string& head : controller.data().store.heads("song:" + song.id)) {
      heads.emplace_back(head);
    }
    return 0;
  });
  const bj::value body = bj::object{{"song", song.to_json()}, {"heads", std::move(heads)}};
  Clock::duration refusing{};
  std::size_t count = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const Result<bj::value> answer =
        morvel_setlist_app_lib::show_api(show.app(), "song/edit", body);
    refusing += Clock::now() - start;
    ++count;
    check(!answer.has_value() && answer.error() == "Nummergegevens ongeldig", "the refusal");
  }
  state.counters["refusal_ms"] =
      std::chrono::duration<double, std::milli>(refusing).count() / static_cast<double>(count);
  state.counters["lyrics_bytes"] = static_cast<double>(song.lyrics.size());
}

// The `percent`-th percentile of `samples` (nearest rank), in milliseconds.
double percentile_ms(std::vector<Clock::duration> samples, double percent) {
  check(!samples.empty(), "samples");
  std::sort(samples.begin(), samples.end());
  const auto rank =
      static_cast<std::size_t>(percent / 100.0 * static_cast<double>(samples.size()) + 0.999999);
  const std::size_t index = std::clamp<std::size_t>(rank, 1, samples.size()) - 1;
  return std::chrono::duration<double, std::milli>(samples[index]).count();
}

// Runs "smart/preview" through the router, as the smart-list editor asks while the rules
// change: the titles with "12", a tempo above 100, the active songs, by title.
void BM_SmartPreview(benchmark::State& state, const Show& show) {
  const bj::value body = bj::object{
      {"spec",
       bj::object{{"version", 1},
                  {"logic", 1},
                  {"rules", bj::array{bj::object{{"field", 1}, {"operator", 1}, {"value", "12"}},
                                      bj::object{{"field", 6}, {"operator", 5}, {"value", "100"}},
                                      bj::object{{"field", 16}, {"operator", 3}, {"value", "1"}}}},
                  {"sort_field", 1},
                  {"descending", false},
                  {"seed", ""}}}};
  std::vector<Clock::duration> samples;
  std::int64_t count = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const Result<bj::value> answer =
        morvel_setlist_app_lib::show_api(show.app(), "smart/preview", body);
    samples.push_back(Clock::now() - start);
    check(answer.has_value(), answer.has_value() ? "" : answer.error().c_str());
    count = answer->at("count").to_number<std::int64_t>();
    benchmark::DoNotOptimize(answer);
  }
  check(count > 0 && count <= 300, "the preview finds between 1 and 300 songs");
  state.counters["songs_found"] = static_cast<double>(count);
  state.counters["p50_ms"] = percentile_ms(samples, 50);
  state.counters["p95_ms"] = percentile_ms(samples, 95);
}

// Runs "song/step" forward (VOLGENDE) through the router on the show library with its ten
// smart lists and on the same library with fixed setlists only, one tap on each in turn (the
// first of the two alternating), so both see the same moments of the machine.
void BM_StepBesideSmartLists(benchmark::State& state, const Show& with, const Show& without) {
  const bj::value body = bj::object{{"direction", 1}};
  std::vector<Clock::duration> with_samples;
  std::vector<Clock::duration> without_samples;
  const auto tap = [&](const Show& show, std::vector<Clock::duration>& samples) {
    const Clock::time_point start = Clock::now();
    const Result<bj::value> answer =
        morvel_setlist_app_lib::show_api(show.app(), "song/step", body);
    samples.push_back(Clock::now() - start);
    check(answer.has_value(), answer.has_value() ? "" : answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  };
  bool with_first = true;
  for (auto _ : state) {
    if (with_first) {
      tap(with, with_samples);
      tap(without, without_samples);
    } else {
      tap(without, without_samples);
      tap(with, with_samples);
    }
    with_first = !with_first;
  }
  const double with_p95 = percentile_ms(with_samples, 95);
  const double without_p95 = percentile_ms(without_samples, 95);
  state.counters["with_p50_ms"] = percentile_ms(with_samples, 50);
  state.counters["without_p50_ms"] = percentile_ms(without_samples, 50);
  state.counters["with_p95_ms"] = with_p95;
  state.counters["without_p95_ms"] = without_p95;
  state.counters["p95_ratio"] = with_p95 / without_p95;
}

}  // namespace

// Enough for a median of a loaded machine's moments.
constexpr benchmark::IterationCount kIterations = 30;

int main(int argc, char** argv) {
  check(morvel_base::heap::keep_freed_blocks(), "heap");  // As the application starts.
  const bench::TempFolder folder("select-bench");
  Show show(folder.path());
  const bench::TempFolder fixed_folder("select-bench-fixed");
  const Show fixed_only(fixed_folder.path(), 0);

  benchmark::RegisterBenchmark("BM_Save", [&](benchmark::State& state) {
    BM_Save(state, show);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_BareAtomicWrite", [&](benchmark::State& state) {
    BM_BareAtomicWrite(state, show);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RouterSelect",
                               [&](benchmark::State& state) { BM_RouterSelect(state, show); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(kIterations);
  benchmark::RegisterBenchmark("BM_RouterStep",
                               [&](benchmark::State& state) { BM_RouterStep(state, show); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(kIterations);
  benchmark::RegisterBenchmark("BM_RouterEdit",
                               [&](benchmark::State& state) { BM_RouterEdit(state, show); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(kIterations);
  benchmark::RegisterBenchmark(
      "BM_RouterRefusesOversizedSong",
      [&](benchmark::State& state) { BM_RouterRefusesOversizedSong(state, show); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(kIterations);
  benchmark::RegisterBenchmark("BM_SmartPreview",
                               [&](benchmark::State& state) { BM_SmartPreview(state, show); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(200);
  benchmark::RegisterBenchmark(
      "BM_StepBesideSmartLists",
      [&](benchmark::State& state) { BM_StepBesideSmartLists(state, show, fixed_only); })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(100);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
