// A song chosen through the assistant's tool link of the running application, as the
// band-mixer app does it: a "setlist_navigation" proposal prepared and then executed with its
// one-time ticket, two requests over loopback to the app's tool server, against the page's
// "song/select" through show_api in the same run, on the show library (bench_library.h: 2,000
// songs, about 6 MB) in a temporary data folder. Both alternate between two songs, so every
// choice is a new selection that the controller saves. Goal: the confirmed choice at most 3
// times the page's (link_vs_page). The application starts headless, with its peer link on a
// loopback port and without beacons.
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "app/src/app.h"
#include "app/src/app_runtime.h"
#include "app/src/show_api.h"
#include "base/src/heap.h"
#include "bench/bench_library.h"
#include "bench/ratio_reporter.h"
#include "core/src/controller.h"
#include "duvo/src/local.h"
#include "network/src/tcp.h"

namespace {

namespace bj = boost::json;
using morvel_show_core::bench::check;
namespace bench = morvel_show_core::bench;
using morvel_setlist_app_lib::AppRuntime;

struct Running {
  std::shared_ptr<AppRuntime> app;
  morvel_duvo::local::Endpoint endpoint;
  bj::array choices;  // Two songs' ids.
};

Running start(const std::filesystem::path& folder) {
  const auto path = folder / "library.json";
  const auto written = morvel_show_core::Controller::from_data(
      path, bench::show_library(), morvel_show_core::Persistence::Saved);
  check(written.has_value() && written->save().has_value(), "save");
  const auto port = morvel_network::tcp::Listener::bind_loopback(0);
  check(port.has_value(), "port");
  const std::string bind = "127.0.0.1:" + std::to_string(port->port());
  ::setenv("MORVEL_SHOW_HEADLESS", "1", 1);
  ::setenv("MORVEL_PEER_TEST_DISCOVERY", "0", 1);
  ::setenv("MORVEL_PEER_TEST_BIND", bind.c_str(), 1);
  auto app = morvel_setlist_app_lib::runtime(folder);
  check(app.has_value(), app.has_value() ? "" : app.error().c_str());
  auto endpoint = morvel_duvo::local::endpoint_file(folder / "duvo-local.json");
  check(endpoint.has_value(), "endpoint");
  const auto state = morvel_setlist_app_lib::app_state(**app);
  check(state.has_value(), "state");
  const bj::array& order = state->at("playback_songs").as_array();
  check(order.size() >= 2, "playing order");
  return Running{*app, *endpoint, bj::array{order[0], order[1]}};
}

void BM_PageSelect(benchmark::State& state, const Running& running) {
  std::size_t turn = 0;
  for (auto _ : state) {
    auto answer = morvel_setlist_app_lib::show_api(*running.app, "song/select",
                                                   bj::object{{"id", running.choices[turn++ % 2]}});
    check(answer.has_value(), answer.has_value() ? "" : answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}

void BM_ConfirmedLinkChoice(benchmark::State& state, const Running& running) {
  std::size_t turn = 0;
  for (auto _ : state) {
    const bj::value prepare =
        bj::object{{"op", "prepare"},
                   {"tool", "setlist_navigation"},
                   {"input", bj::object{{"action", "song"},
                                        {"id", running.choices[turn++ % 2]},
                                        {"reason", "Bewuste keuze in Sorvane"}}}};
    auto card = morvel_duvo::local::request_as(running.endpoint, "sorvane:bench", prepare);
    check(card.has_value(), card.has_value() ? "" : card.error().c_str());
    auto done = morvel_duvo::local::request_as(
        running.endpoint, "sorvane:bench",
        bj::object{{"op", "execute"}, {"ticket", card->at("ticket")}});
    check(done.has_value(), done.has_value() ? "" : done.error().c_str());
    benchmark::DoNotOptimize(done);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)morvel_base::heap::keep_freed_blocks();  // As the application does first thing.
  const bench::TempFolder folder("duvo-link-bench");
  const Running running = start(folder.path());
  benchmark::RegisterBenchmark("BM_PageSelect", [&](benchmark::State& state) {
    BM_PageSelect(state, running);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ConfirmedLinkChoice", [&](benchmark::State& state) {
    BM_ConfirmedLinkChoice(state, running);
  })->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  morvel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("link_vs_page: a confirmed choice over the tool link against song/select",
                       "BM_ConfirmedLinkChoice", "BM_PageSelect", 3.0);
  benchmark::Shutdown();
  return 0;
}
