// The peer link on loopback between two services in one process, each with its own library
// and peer.json in a temporary folder and discovery off: the time from start to equal library
// digests for two libraries of 2,000 songs each, half of them shared (goal: below 1 s), and
// the time from a song change on a leader until its follower shows the same song, as p50 and
// p99 over 200 changes, the band made with "peer/create" and "peer/join" so that the follower
// follows through the leadership step and every session runs all its steps (goal: p99 at most
// 75 ms; the change wakes the leader's worker at once and the follower takes the connection as
// it comes, so what remains is one session). Then bands of 2, 4 and 8 devices holding the
// show library: the time from an edit until every device holds it. The heap keeps freed blocks,
// as the application sets it at start.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/src/uuid.h"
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

// --- A band of 2, 4, 5 and 8 devices holding the show library. ---

// The page's song edit of the show library's song `number` on `controller`, then the
// router's sync request; answers how long the edit took, waiting for the controller included.
double edit_show_song(const morvel_peer::SharedController& controller, morvel_peer::Service* peer,
                      int number, int version) {
  const Clock::time_point begin = Clock::now();
  {
    auto show = controller->lock().value();
    const auto edited =
        show->api("song/edit", bench::show_song_edit(show->data(), number, version));
    bench::check(edited.has_value(), "song/edit");
  }
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  if (peer != nullptr) {
    peer->request_sync();
  }
  return took;
}

double percentile(std::vector<double> values, int percent) {
  std::sort(values.begin(), values.end());
  return values[(values.size() * percent + 99) / 100 - 1];
}

int online_peers(morvel_peer::Service& peer) {
  const auto status = peer.status();
  bench::check(status.has_value(), "peer/status");
  int online = 0;
  for (const bj::value& entry : status->at("peers").as_array()) {
    online += entry.at("online").as_bool() ? 1 : 0;
  }
  return online;
}

// The time from a song edit on one device until every other device of the band holds it
// (its library digest equals the editor's), over edits a second apart, with the show
// library on every device; beside it the editor's own song/edit in the band and, as the
// baseline, the same edits on the same device before the band exists. Goal: every edit on
// every device within 1 s, and the edit in the band within twice its time alone (p95).
void BM_ShowLibraryEditUntilEveryDeviceHoldsIt(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  constexpr int kEdits = 12;
  static const Data library = bench::show_library();
  for (auto _ : state) {
    std::vector<std::unique_ptr<bench::TempFolder>> folders;
    std::vector<morvel_peer::SharedController> controllers;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < count; ++i) {
      folders.push_back(
          std::make_unique<bench::TempFolder>("peer-bench-show-" + std::to_string(i)));
      Data data = library;
      data.actor = morvel_base::uuid::new_v4();
      auto made = Controller::from_data(folders.back()->path() / "library.json", std::move(data),
                                        morvel_show_core::Persistence::Saved);
      bench::check(made.has_value() && made->save().has_value(), "controller");
      controllers.push_back(std::make_shared<morvel_base::guarded::Guarded<Controller>>(
          std::string(morvel_peer::kRestart), std::move(made).value()));
      ports.push_back(free_port());
    }
    std::vector<double> alone;
    for (int i = 0; i < kEdits; ++i) {
      alone.push_back(edit_show_song(controllers[0], nullptr, 100 + i, 1));
    }
    std::vector<std::shared_ptr<morvel_peer::Service>> peers;
    for (int i = 0; i < count; ++i) {
      morvel_peer::config::Config settings = linked("Toestel " + std::to_string(i));
      for (int j = 0; j < count; ++j) {
        if (j != i) {
          settings.seeds.push_back({{127, 0, 0, 1}, ports[j]});
        }
      }
      write_settings(folders[i]->path(), settings);
      peers.push_back(start(controllers[i], folders[i]->path(), ports[i]));
    }
    const auto settled = [&] {
      const std::string first = digest(controllers[0]);
      for (int i = 0; i < count; ++i) {
        if (digest(controllers[i]) != first || online_peers(*peers[i]) != count - 1) {
          return false;
        }
      }
      return true;
    };
    const Clock::time_point linking = Clock::now();
    while (!settled()) {
      bench::check(Clock::now() - linking < 120s, "band settled");
      std::this_thread::sleep_for(10ms);
    }

    std::vector<double> in_band;
    std::vector<double> to_all;
    for (int i = 0; i < kEdits; ++i) {
      const Clock::time_point next = Clock::now() + 1s;
      in_band.push_back(edit_show_song(controllers[0], peers[0].get(), 200 + i, 2));
      const Clock::time_point edited = Clock::now();
      const std::string target = digest(controllers[0]);
      const auto everywhere = [&] {
        for (int j = 1; j < count; ++j) {
          if (digest(controllers[j]) != target) {
            return false;
          }
        }
        return true;
      };
      // An edit that never arrives counts as the wait's end, 10 s.
      while (!everywhere() && Clock::now() - edited < 10s) {
        std::this_thread::sleep_for(1ms);
      }
      to_all.push_back(std::chrono::duration<double, std::milli>(Clock::now() - edited).count());
      std::this_thread::sleep_until(next);
    }
    state.counters["to_all_p50_ms"] = percentile(to_all, 50);
    state.counters["to_all_p95_ms"] = percentile(to_all, 95);
    state.counters["edit_band_p50_ms"] = percentile(in_band, 50);
    state.counters["edit_band_p95_ms"] = percentile(in_band, 95);
    state.counters["edit_alone_p50_ms"] = percentile(alone, 50);
    state.counters["edit_alone_p95_ms"] = percentile(alone, 95);
    for (auto& peer : peers) {
      peer->stop();
    }
  }
}
BENCHMARK(BM_ShowLibraryEditUntilEveryDeviceHoldsIt)
    ->Arg(2)
    ->Arg(4)
    ->Arg(5)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
