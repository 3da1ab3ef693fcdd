// The peer link on loopback between two services in one process, each with its own library
// and peer.json in a temporary folder and discovery off: the time from start to equal library
// digests for two libraries of 2,000 songs each, half of them shared (goal: below 1 s), and
// the time from a song change on a leader until its follower shows the same song, as p50 and
// p99 over 200 changes, the band made with "peer/create" and "peer/join" so that the follower
// follows through the leadership step and every session runs all its steps (goal: p99 at most
// 75 ms; the change wakes the leader's worker at once and the follower takes the connection as
// it comes, so what remains is one session).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_library.h"
#include "core/src/controller.h"
#include "network/src/tcp.h"
#include "peer/src/config.h"
#include "peer/src/service.h"

namespace {

namespace bj = boost::json;
namespace bench = morvel_show_core::bench;
using morvel_show_core::Controller;
using morvel_show_core::Data;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSongs = 2'000;
constexpr int kShared = kSongs / 2;
constexpr int kChanges = 200;
const std::string kKey = "3f1e6a52c0d94b7e8a1f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f70";

std::string song_key(int number) {
  return std::string(morvel_show_core::kSongPrefix) + bench::song_id(number);
}

// Two libraries: the shared songs written once and held by both, then songs of their own.
std::pair<Data, Data> libraries() {
  Data first = Controller::fresh_data();
  for (int i = 0; i < kShared; ++i) {
    bench::put(first, song_key(i), bench::song(i).to_json());
  }
  Data second = Controller::fresh_data();
  second.store = first.store;
  for (int i = kShared; i < kSongs; ++i) {
    bench::put(first, song_key(i), bench::song(i).to_json());
    bench::put(second, song_key(kSongs + i), bench::song(kSongs + i).to_json());
  }
  return {std::move(first), std::move(second)};
}

morvel_peer::SharedController controller_of(const std::filesystem::path& folder, Data data) {
  auto made = Controller::from_data(folder / "library.json", std::move(data),
                                    morvel_show_core::Persistence::Private);
  bench::check(made.has_value(), "controller");
  return std::make_shared<morvel_base::guarded::Guarded<Controller>>(
      std::string(morvel_peer::kRestart), std::move(made).value());
}

std::uint16_t free_port() {
  const auto listener = morvel_network::tcp::Listener::bind_loopback(0);
  bench::check(listener.has_value(), "free port");
  return listener->port();
}

morvel_peer::Options on_port(std::uint16_t port) {
  morvel_peer::Options options;
  options.listen = {{127, 0, 0, 1}, port};
  options.discovery = false;
  return options;
}

void write_settings(const std::filesystem::path& folder, const morvel_peer::config::Config& c) {
  std::ofstream(folder / "peer.json", std::ios::binary) << c.to_text();
}

morvel_peer::config::Config linked(std::string name) {
  morvel_peer::config::Config settings;
  settings.name = std::move(name);
  settings.key = kKey;
  settings.enabled = true;
  settings.cue_protocol = 1;
  return settings;
}

std::string digest(const morvel_peer::SharedController& controller) {
  return controller->lock().value()->revision_digest();
}

std::shared_ptr<morvel_peer::Service> start(const morvel_peer::SharedController& controller,
                                            const std::filesystem::path& folder,
                                            std::uint16_t port) {
  auto service =
      morvel_peer::Service::with_options(controller, folder / "peer.json", on_port(port));
  bench::check(service.has_value(), service.has_value() ? "" : service.error().c_str());
  return std::move(service).value();
}

void BM_TwoLibrariesUntilEqualDigests(benchmark::State& state) {
  const auto [first_data, second_data] = libraries();
  for (auto _ : state) {
    state.PauseTiming();
    const bench::TempFolder first_folder("peer-bench-a");
    const bench::TempFolder second_folder("peer-bench-b");
    const auto first = controller_of(first_folder.path(), first_data);
    const auto second = controller_of(second_folder.path(), second_data);
    const std::uint16_t first_port = free_port();
    write_settings(first_folder.path(), linked("Toetsen"));
    morvel_peer::config::Config seeded = linked("Bas");
    seeded.seeds.push_back({{127, 0, 0, 1}, first_port});
    write_settings(second_folder.path(), seeded);
    state.ResumeTiming();

    const auto first_peer = start(first, first_folder.path(), first_port);
    const auto second_peer = start(second, second_folder.path(), free_port());
    while (digest(first) != digest(second)) {
      std::this_thread::sleep_for(1ms);
    }

    state.PauseTiming();
    bench::check(first->lock().value()->songs().size() == kSongs + kShared, "merged songs");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TwoLibrariesUntilEqualDigests)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same song change as the page makes, then the router's sync request.
void select(const morvel_peer::SharedController& controller, morvel_peer::Service& peer,
            const std::string& id) {
  {
    auto show = controller->lock().value();
    const auto selected = show->api("song/select", bj::value({{"id", id}}));
    bench::check(selected.has_value(), "song/select");
  }
  peer.request_sync();
}

std::optional<std::string> current(const morvel_peer::SharedController& controller) {
  return controller->lock().value()->show_position().current;
}

void BM_LeaderSongChangeUntilTheFollowerShowsIt(benchmark::State& state) {
  auto [leader_data, follower_data] = libraries();
  for (auto _ : state) {
    const bench::TempFolder leader_folder("peer-bench-leader");
    const bench::TempFolder follower_folder("peer-bench-follower");
    const auto leader = controller_of(leader_folder.path(), leader_data);
    const auto follower = controller_of(follower_folder.path(), follower_data);
    const std::uint16_t leader_port = free_port();
    // The band as the page makes it: the leader creates it, the follower joins with its code
    // and takes the leader's leadership record in its first session.
    const auto leader_peer = start(leader, leader_folder.path(), leader_port);
    const auto follower_peer = start(follower, follower_folder.path(), free_port());
    bench::check(leader_peer->api("peer/create", bj::value({{"name", "Toetsen"}})).has_value(),
                 "peer/create");
    const auto code = leader_peer->api("peer/code", bj::object());
    bench::check(code.has_value(), "peer/code");
    const std::string seed = "127.0.0.1:" + std::to_string(leader_port);
    bench::check(follower_peer
                     ->api("peer/join", bj::value({{"name", "Bas"},
                                                   {"code", code->at("code")},
                                                   {"seeds", bj::array{seed}}}))
                     .has_value(),
                 "peer/join");
    // Until the follower follows at all.
    select(leader, *leader_peer, bench::song_id(0));
    while (current(follower) != bench::song_id(0)) {
      std::this_thread::sleep_for(1ms);
    }

    std::vector<double> millis;
    std::vector<double> selects;  // The leader's own song/select, part of each change's time.
    for (int i = 1; i <= kChanges; ++i) {
      const std::string id = bench::song_id(i % kShared);
      const Clock::time_point begin = Clock::now();
      select(leader, *leader_peer, id);
      selects.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      while (current(follower) != id) {
        std::this_thread::sleep_for(200us);
      }
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = millis[millis.size() * 99 / 100];
    std::sort(selects.begin(), selects.end());
    state.counters["leader_select_p50_ms"] = selects[selects.size() / 2];
    state.counters["leader_select_p99_ms"] = selects[selects.size() * 99 / 100];
  }
}
BENCHMARK(BM_LeaderSongChangeUntilTheFollowerShowsIt)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
