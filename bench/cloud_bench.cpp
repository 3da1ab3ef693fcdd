// One sync round of the online library with the show library (2,000 songs, about 6 MB of
// library.json) against the HTTPS stand-in on loopback, with real TLS: a second device's
// snapshot to download and import (100 of its songs edited), then the own export to upload.
// Beside it, each part on its own: the export (the controller's "sync/export" and its
// canonical bytes), one loopback upload of the same bytes, and the import; and the first round
// of a device whose library is not online yet (export and upload only). Goal: the round costs
// at most 2× the export plus one loopback upload of the same bytes (round_vs_goal at most 1).
// The process's first round with an import is reported apart (first_round_ms).
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "base/src/json.h"
#include "bench/bench_library.h"
#include "cloud/src/client.h"
#include "cloud/src/round.h"
#include "cloud/src/service.h"
#include "core/src/controller.h"
#include "test_support/https_stand_in.h"
#include "test_support/online_library.h"

namespace {

namespace bj = boost::json;
namespace bench = morvel_show_core::bench;
using morvel_show_core::Controller;
using morvel_show_core::Data;
using Clock = std::chrono::steady_clock;

constexpr int kEdited = 100;

morvel_cloud::SharedController controller_of(const std::filesystem::path& folder, Data data) {
  auto made = Controller::from_data(folder / "library.json", std::move(data),
                                    morvel_show_core::Persistence::Private);
  bench::check(made.has_value(), "controller");
  // As in the running application, whose page has shown the state before any round.
  (void)made->state();
  return std::make_shared<morvel_base::guarded::Guarded<Controller>>(
      std::string(morvel_cloud::kRestart), std::move(made).value());
}

std::string exported(const morvel_cloud::SharedController& controller) {
  auto held = controller->lock().value();
  const auto store = held->api("sync/export", bj::object());
  bench::check(store.has_value(), "export");
  return morvel_base::json::canonical_text(*store);
}

// The show library, and the same library on another device with some songs edited.
struct Libraries {
  Data own = bench::show_library();
  Data other = own;
  Libraries() {
    for (int i = 0; i < kEdited; ++i) {
      morvel_show_core::Song song = bench::show_song(i, 9);
      song.notes = "Op de andere gitaar";
      bench::put(other, std::string(morvel_show_core::kSongPrefix) + song.id, song.to_json());
    }
  }
};

double millis(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// A device linked to the online library stand-in, its show library and the cloud service's
// shared part, ready for one round.
struct LinkedDevice {
  LinkedDevice(const char* prefix, const Data& library)
      : folder(prefix),
        stand_in(folder.path()),
        online(stand_in),
        own(online.add_device("Gitaar")),
        transport{stand_in.port(), stand_in.ca_file()},
        config{true, std::string(morvel_cloud::kServiceOrigin), own.token},
        controller(controller_of(folder.path(), library)) {
    stand_in.set_answer(morvel_test_support::http_answer("404 Not Found", ""));
    morvel_cloud::State initial;
    initial.config = config;
    inner = std::make_shared<morvel_cloud::Inner>(
        folder.path() / "cloud.json", morvel_cloud::online_client(false, transport).value(),
        morvel_cloud::online_client(true, transport).value(), controller, std::move(initial));
  }

  // The time of one upload of `bytes` replacing the snapshot `current`.
  double upload_ms(const std::string& bytes, const std::string& current) const {
    const auto client = morvel_cloud::online_client(false, transport).value();
    const Clock::time_point begin = Clock::now();
    const auto answer =
        client->send({"PUT", std::string(morvel_cloud::kServiceOrigin) + "/api/bandapp/v1/snapshot",
                      own.token, bytes, current},
                     morvel_cloud::kUploadLimit);
    const double took = millis(Clock::now() - begin);
    bench::check(answer.has_value() && answer->status == 200, "upload");
    return took;
  }

  const bench::TempFolder folder;
  morvel_test_support::HttpsStandIn stand_in;
  morvel_test_support::OnlineLibrary online;
  const morvel_test_support::OnlineLibrary::Member own;
  const morvel_cloud::Transport transport;
  const morvel_cloud::Config config;
  const morvel_cloud::SharedController controller;
  std::shared_ptr<morvel_cloud::Inner> inner;
};

void BM_SyncRoundAndItsParts(benchmark::State& state) {
  const Libraries libraries;
  const bench::TempFolder other_folder("cloud-bench-other");
  const std::string other_snapshot = exported(controller_of(other_folder.path(), libraries.other));
  double round_ms = 0;
  double export_ms = 0;
  double upload_ms = 0;
  double import_ms = 0;
  double fetch_ms = 0;
  // One round with its parts: the round's time, the parts' added to the sums.
  const auto measure = [&]() -> double {
    LinkedDevice device("cloud-bench", libraries.own);
    const auto other = device.online.add_device("Bas");
    device.online.put_snapshot(other.id, other_snapshot);

    Clock::time_point begin = Clock::now();
    const auto result = morvel_cloud::round(*device.inner, device.config, 0);
    const double round = millis(Clock::now() - begin);
    bench::check(result.has_value(), result.has_value() ? "" : result.error().c_str());
    bench::check(device.online.current(device.own.id).has_value(), "uploaded");
    // The parts on their own, on a fresh library each.
    const bench::TempFolder parts_folder("cloud-bench-parts");
    const auto parts = controller_of(parts_folder.path(), libraries.own);
    begin = Clock::now();
    const std::string bytes = exported(parts);
    export_ms += millis(Clock::now() - begin);
    upload_ms += device.upload_ms(bytes, device.online.current(device.own.id)->hash);
    // The download with its checks (size, digest, store form, the show core's transfer
    // checks), as the round fetches the other device's snapshot.
    begin = Clock::now();
    morvel_cloud::Fetched fetched =
        morvel_cloud::fetch(*device.inner, device.config, other.id,
                            {device.online.current(other.id)->hash, other_snapshot.size()});
    fetch_ms += millis(Clock::now() - begin);
    auto* store = std::get_if<morvel_cloud::CheckedStore>(&fetched.outcome);
    bench::check(store != nullptr, "fetched store");
    begin = Clock::now();
    bench::check(parts->lock().value()->import_store(store->store).has_value(), "import");
    import_ms += millis(Clock::now() - begin);
    return round;
  };
  // The first round of the process, apart: its heap still has to grow to the library's size,
  // which a running application did at its first round.
  const double first_round_ms = measure();
  export_ms = upload_ms = import_ms = fetch_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    round_ms += measure();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_round_ms"] = first_round_ms;
  state.counters["round_ms"] = round_ms / n;
  state.counters["export_ms"] = export_ms / n;
  state.counters["upload_ms"] = upload_ms / n;
  state.counters["import_ms"] = import_ms / n;
  state.counters["fetch_ms"] = fetch_ms / n;
  state.counters["round_vs_goal"] = round_ms / (2 * (export_ms + upload_ms));
}
BENCHMARK(BM_SyncRoundAndItsParts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The first round of a device whose library is not online yet: nothing to download or
// import, the export uploaded.
void BM_FirstRoundUploadsTheLibrary(benchmark::State& state) {
  const Libraries libraries;
  double round_ms = 0;
  double export_ms = 0;
  double upload_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LinkedDevice device("cloud-bench-first", libraries.own);
    state.ResumeTiming();

    Clock::time_point begin = Clock::now();
    const auto result = morvel_cloud::round(*device.inner, device.config, 0);
    round_ms += millis(Clock::now() - begin);

    state.PauseTiming();
    bench::check(result.has_value(), result.has_value() ? "" : result.error().c_str());
    const std::string uploaded = device.online.current(device.own.id).value().hash;
    begin = Clock::now();
    const std::string bytes = exported(device.controller);
    export_ms += millis(Clock::now() - begin);
    upload_ms += device.upload_ms(bytes, uploaded);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["round_ms"] = round_ms / n;
  state.counters["export_ms"] = export_ms / n;
  state.counters["upload_ms"] = upload_ms / n;
  state.counters["round_vs_goal"] = round_ms / (2 * (export_ms + upload_ms));
}
BENCHMARK(BM_FirstRoundUploadsTheLibrary)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
