// The apply of a join's "poll" for the show library (2,000 songs, about 6 MB): the leader's
// library fetched from the service's stand-in on loopback with real TLS (the manifest, then the
// snapshot, each read with its limit tested while reading), read as a store, checked as a store
// received from outside and imported into a fresh controller, saved to library.json. Beside it,
// in the same run: "sync/export" on the leader and "sync/import" of that store into a fresh
// controller, the same hand-over without the service. Goal: the apply costs at most 1.5× the
// two.
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "app/src/onboarding/store.h"
#include "base/src/json.h"
#include "bench/bench_library.h"
#include "bench/ratio_reporter.h"
#include "cloud/src/origin.h"
#include "core/src/controller.h"
#include "test_support/https_stand_in.h"
#include "test_support/online_library.h"
#include "test_support/scoped_env.h"

namespace {

namespace bj = boost::json;
namespace onboarding = morvel_setlist_app_lib::onboarding;
using morvel_base::Result;
using morvel_show_core::Controller;
using morvel_show_core::Persistence;
using morvel_show_core::bench::check;

constexpr std::string_view kLeaderInstallation = "5b0e6a52-3f4e-4b8a-9d5e-7c1f2a3b4c5d";

// The leader's controller with the show library, saved in `folder`.
Controller leader(const std::filesystem::path& folder) {
  Result<Controller> made = Controller::from_data(
      folder / "library.json", morvel_show_core::bench::show_library(), Persistence::Saved);
  check(made.has_value(), "the leader's library");
  return std::move(made).value();
}

Controller fresh(const std::filesystem::path& folder) {
  std::filesystem::remove(folder / "library.json");
  Result<Controller> made =
      Controller::from_data(folder / "library.json", Controller::fresh_data(), Persistence::Saved);
  check(made.has_value(), "a fresh controller");
  return std::move(made).value();
}

struct Band {
  morvel_show_core::bench::TempFolder folder{"onboarding-bench"};
  morvel_test_support::HttpsStandIn stand_in{folder.path()};
  morvel_test_support::OnlineLibrary online{stand_in};
  std::optional<Controller> lead;
  bj::value delivery;

  Band() {
    std::filesystem::create_directories(folder.path() / "leader");
    std::filesystem::create_directories(folder.path() / "joining");
    lead.emplace(leader(folder.path() / "leader"));
    const auto exported = lead->api("sync/export", bj::object());
    check(exported.has_value(), "the leader's export");
    const auto leader_device = online.add_device("Leider");
    online.set_installation(leader_device.id, std::string(kLeaderInstallation));
    online.put_snapshot(leader_device.id, morvel_base::json::canonical_text(*exported));
    const auto joining = online.add_device("Nieuw");
    delivery = bj::object{{"code", joining.code},
                          {"pairing", bj::object{{"code", "morvel-peer-1:" + std::string(64, 'b')},
                                                 {"leader", kLeaderInstallation}}}};
  }
};

Band& band() {
  static Band shared;  // Built once, before the first measurement.
  return shared;
}

void BM_PollApply(benchmark::State& state) {
  Band& b = band();
  const morvel_test_support::ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const morvel_test_support::ScopedEnv port(morvel_cloud::kPortVariable,
                                            std::to_string(b.stand_in.port()));
  const morvel_test_support::ScopedEnv ca(morvel_cloud::kCaFileVariable,
                                          b.stand_in.ca_file().string());
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Controller> joining(fresh(b.folder.path() / "joining"));
    state.ResumeTiming();
    Result<morvel_show_core::CheckedTransfer> store = onboarding::fresh_store(b.delivery);
    check(store.has_value(), store.has_value() ? "" : store.error().c_str());
    check(joining->import_store(*store).has_value(), "the import");
    state.PauseTiming();
    check(joining->songs().size() == morvel_show_core::bench::kShowSongs, "the songs");
    joining.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PollApply)->Unit(benchmark::kMillisecond);

void BM_ExportImport(benchmark::State& state) {
  Band& b = band();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Controller> joining(fresh(b.folder.path() / "joining"));
    state.ResumeTiming();
    Result<bj::value> exported = b.lead->api("sync/export", bj::object());
    check(exported.has_value(), "the export");
    check(joining->api("sync/import", bj::object{{"store", std::move(*exported)}}).has_value(),
          "the import");
    state.PauseTiming();
    check(joining->songs().size() == morvel_show_core::bench::kShowSongs, "the songs");
    joining.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExportImport)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  morvel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("poll_apply_vs_goal", "BM_PollApply", "BM_ExportImport", 1.5);
  benchmark::Shutdown();
  return 0;
}
