// A pairing's save of browser-bridge.json beside the 150 ms ticks of 15 open sockets, each
// tick the connection's own check (ensure_connection, which takes the config lock), on the
// real disk. Goal: a pairing delays no other socket's tick by more than 50 ms. The figure
// is the longest check of a tick while pairings save; against it, the same save made while
// holding the config lock, as the bridge did before its changes went through ConfigChange.
//
//   build/bench/pairing_tick_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "browser-bridge/src/config_change.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/server.h"
#include "browser-bridge/src/web_bridge.h"
#include "test_support/temp_folder.h"

namespace {

namespace server = morvel_browser_bridge::server;
using Clock = std::chrono::steady_clock;
using morvel_base::Result;

constexpr int kSockets = 15;
constexpr auto kTick = std::chrono::milliseconds(150);
constexpr std::size_t kLinks = 100;

// The application's side, never called here.
class QuietHandler : public server::Handler {
 public:
  std::optional<server::Asset> local_asset(std::string_view) const override { return {}; }
  std::vector<std::string> features() const override { return {}; }
  Result<void> duvo(std::shared_ptr<morvel_browser_bridge::stream::DuvoRequest>,
                    std::shared_ptr<morvel_browser_bridge::stream::DuvoSink>) override {
    return morvel_base::Error("Duvo-web is niet beschikbaar via dit toestel");
  }
  void duvo_grants(std::string_view, const std::vector<std::string>&) override {}
  void duvo_revoke(std::string_view, std::string_view) override {}
  void duvo_pause(bool) override {}
  std::string name() const override { return "Bench"; }
  std::optional<server::Provisioning> provisioning() const override { return {}; }
  std::optional<std::string> watch_key() const override { return {}; }
  Result<boost::json::value> member_profile(const morvel_browser_bridge::grants::Claims&,
                                            const morvel_browser_bridge::local_access::LocalAccess&,
                                            const boost::json::value&) override {
    return boost::json::value();
  }
  Result<boost::json::value> member_profile_lan(
      const morvel_browser_bridge::grants::Claims&,
      const std::optional<morvel_browser_bridge::local_access::LocalAccess>&,
      const boost::json::value&) override {
    return boost::json::value();
  }
  Result<boost::json::value> call(const morvel_browser_bridge::grants::Claims&, std::string_view,
                                  boost::json::value, const std::optional<std::string>&) override {
    return boost::json::value();
  }
};

// The ticks of the open sockets, each on a thread of its own; the longest check of a tick.
class Ticks {
 public:
  explicit Ticks(server::Inner& inner) {
    morvel_browser_bridge::grants::Claims claims;
    claims.id = "open-socket";
    claims.issuer = "bridge";
    claims.expires = morvel_browser_bridge::grants::now() + 3600;
    for (int i = 0; i < kSockets; ++i) {
      threads_.emplace_back([this, &inner, claims] {
        Clock::time_point next = Clock::now() + kTick;
        while (!ending_.load()) {
          std::this_thread::sleep_until(next);
          const Clock::time_point checked = Clock::now();
          static_cast<void>(server::ensure_connection(inner, claims, std::nullopt));
          note(Clock::now() - checked);
          next += kTick;
        }
      });
    }
  }
  ~Ticks() {
    ending_ = true;
    for (std::thread& thread : threads_) {
      thread.join();
    }
  }
  Ticks(const Ticks&) = delete;
  Ticks& operator=(const Ticks&) = delete;

  double longest_ms() const {
    const std::lock_guard held(mutex_);
    return std::chrono::duration<double, std::milli>(longest_).count();
  }

 private:
  void note(Clock::duration took) {
    const std::lock_guard held(mutex_);
    longest_ = std::max(longest_, took);
  }

  std::atomic<bool> ending_{false};
  mutable std::mutex mutex_;
  Clock::duration longest_{0};  // Guarded by mutex_.
  std::vector<std::thread> threads_;
};

// What a pairing stores: the new link, in place of the last pairing's (the cap stays far).
void add_link(server::Config& copy, std::uint64_t n) {
  copy.drop_expired_links(morvel_browser_bridge::grants::now());
  copy.issued["paired-link"] = server::Issued{
      "browser-" + std::to_string(n), "Tablet", {}, morvel_browser_bridge::grants::now() + 86'400};
}

// Arg 0: the pairing's save with the config lock free (ConfigChange); 1: under it.
void BM_PairingSaveBesideTicks(benchmark::State& state) {
  const bool under_config_lock = state.range(0) == 1;
  morvel_test_support::TempFolder folder("pairing-tick-bench");
  const std::filesystem::path path = folder.path() / "browser-bridge.json";
  server::Config config = server::load(path, "setlist").value();
  for (std::size_t i = 0; i < kLinks; ++i) {
    config.issued["link-" + std::to_string(i)] =
        server::Issued{"browser-" + std::to_string(i), "Tablet", {}, 4'000'000'000};
  }
  server::Inner inner(path, std::nullopt, std::make_shared<QuietHandler>(), std::move(config),
                      false, server::LocalStore(std::string("geen")));
  std::uint64_t n = 0;
  std::unique_ptr<Ticks> ticks = std::make_unique<Ticks>(inner);
  for (auto _ : state) {
    ++n;
    if (under_config_lock) {
      auto live = server::lock(inner.config).value();
      server::Config copy = *live;
      add_link(copy, n);
      if (!server::save(path, copy).has_value()) {
        state.SkipWithError("save failed");
        break;
      }
      *live = std::move(copy);
    } else {
      server::ConfigChange change = server::ConfigChange::begin(inner).value();
      add_link(change.copy(), n);
      if (!change.commit().has_value()) {
        state.SkipWithError("save failed");
        break;
      }
    }
    // Pairings come one after another, at about a tick apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double longest = ticks->longest_ms();
  ticks.reset();
  state.counters["longest_tick_check_ms"] = longest;
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_PairingSaveBesideTicks)
    ->ArgName("save_under_config_lock")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
