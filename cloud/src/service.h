// The online library sync of this device: the link configuration (cloud.json), the status the
// page shows, the "cloud/..." actions, the bearer token of the app's requests to the maker's
// service, and the sync thread "morvel-cloud", which runs one sync round at a time whenever
// one is due (at least every 15 s while the link is enabled). Owns that thread and the two
// HTTPS clients of the online library.
//
//   std::shared_ptr<Service> cloud = TRY(Service::create(controller, data_dir / "cloud.json"));
//   TRY(cloud->on_change([weak_peer] { ... }));
//   const boost::json::value status = TRY(cloud->api("cloud/connect", {{"code", code}}));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>

#include "base/src/guarded.h"
#include "base/src/result.h"
#include "cloud/src/client.h"
#include "cloud/src/config.h"
#include "cloud/src/origin.h"
#include "cloud/src/records.h"
#include "core/src/controller.h"

namespace morvel_cloud {

using morvel_base::Result;
using SharedController =
    std::shared_ptr<morvel_base::guarded::Guarded<morvel_show_core::Controller>>;

// The answer to every poisoned lock of the online library, its own or the controller's.
inline constexpr std::string_view kRestart = "Herstart de bandapp";
inline constexpr std::string_view kLinkChanged = "Online koppeling is gewijzigd";
inline constexpr std::chrono::seconds kWakeInterval{15};

// Called after a round or an agenda refresh changed local data, with no lock held.
using ChangeHook = std::function<void()>;
// Called by the sync thread during each round with the pairing found online (or none), while
// the state lock is held: it must not call this service. Answers the pairing to publish,
// none, or a sentence that becomes the round's warning.
using PairingHook =
    std::function<Result<std::optional<Pairing>>(const std::optional<Pairing>& online)>;

// Everything that changes, behind Inner::state (the state lock).
struct State {
  std::optional<std::uint64_t> last_success;  // Seconds since 1970 of the last good round.
  std::string error;
  std::string warning;
  std::string name;  // This device's name as the manifest lists it.
  Config config;
  std::optional<std::chrono::steady_clock::time_point> agenda_tried;
  std::uint64_t generation = 0;  // Raised on every change of the link, suspend and resume.
  std::map<std::string, std::string> last_imported;  // Device id to snapshot hash.
  std::map<std::string, std::string> unusable;       // Device id to snapshot hash.
  bool damaged = false;   // cloud.json was there at start but not usable.
  bool pending = true;    // A round is due.
  bool periodic = false;  // The due round was set by the timer.
  bool running = false;
};

// The sync thread's wake-up: a counter of wake-ups under its own mutex, so the thread can
// note the count while it holds the state lock, release that lock and then wait without
// missing a wake-up that came in between. Lock order: the state lock before `mutex`.
class Wake {
 public:
  // Thread-safe. Wakes the waiting thread, or the next wait that noted an older count.
  void notify();
  // Thread-safe. The count to hand to wait_for.
  std::uint64_t count() const;
  // Waits until the count differs from `seen`, at most `timeout`; true when the time ran out.
  bool wait_for(std::uint64_t seen, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;  // Guarded by mutex_.
};

// What the service and its thread share. Lock order: the state lock before the controller's
// mutex, never the other way round; the hook slots' locks are taken with neither held.
struct Inner {
  Inner(std::filesystem::path path, std::shared_ptr<const Client> client,
        std::shared_ptr<const Client> direct_client, SharedController controller, State initial);

  const std::filesystem::path path;
  const std::shared_ptr<const Client> client;
  const std::shared_ptr<const Client> direct_client;
  const SharedController controller;
  morvel_base::guarded::Guarded<State> state;
  Wake wake;  // The sync thread is its only waiter.
  morvel_base::guarded::Guarded<ChangeHook> on_change;
  morvel_base::guarded::Guarded<PairingHook> on_pairing;
  std::atomic<bool> stopped{false};
  std::atomic<bool> suspended{false};
  std::atomic<bool> periodic_round{false};  // The running round was set by the timer.

  // The client of a request of the running round (periodic rounds stay on this device's own
  // internet).
  const Client& round_client() const;
};

using StateLock = morvel_base::guarded::Guarded<State>::Locked;

// The held state lock while the link is the one of `generation` (not stopped, not suspended,
// enabled, same generation), else kLinkChanged; a poisoned lock gives kRestart.
Result<StateLock> gate(Inner& inner, std::uint64_t generation);

// Calls the change hook, if one is installed, with no lock held. kRestart for a poisoned slot.
Result<void> notify_change(Inner& inner);

class Service {
 public:
  // Service::new: loads cloud.json at `path` (a damaged file never fails this), builds both
  // clients for `transport` and starts "morvel-cloud". "Online netwerkclient kon niet
  // starten" or "Online verbinding kon niet starten".
  static Result<std::shared_ptr<Service>> create(
      SharedController controller, std::filesystem::path path,
      const Transport& transport = transport_from_environment());
  // stop(), for a service that was not stopped before.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "cloud/status", "cloud/refresh", "cloud/connect" {code}, "cloud/settings" {enabled},
  // "cloud/forget"; "Onbekende online actie" for any other. Answers the status document.
  // Writes cloud.json while it holds the state lock. Thread-safe; blocking.
  Result<boost::json::value> api(std::string_view action, const boost::json::value& body);
  // The status document with its 11 keys, sorted. Takes the state lock, then the controller's
  // mutex: never call it while holding the controller. Thread-safe.
  Result<boost::json::value> status() const;
  // Thread-safe; each returns at once.
  void request_sync();
  void suspend(bool suspended);
  // Ends the link for good: stops the sync thread and waits for it (a round in progress ends
  // at its next step). A later call does nothing. Thread-safe; called on the sync thread
  // itself, it does not wait for it.
  void stop();
  Result<void> on_change(ChangeHook hook);
  // Installs the pairing hook, then asks for a round.
  Result<void> on_pairing(PairingHook hook);
  // Fetches the online agenda now on the caller's thread: true when it was fetched and handed
  // to the show core, false when the link is off or online has no agenda, or the sentence.
  Result<bool> refresh_agenda();
  // The sync token while the link is enabled and bound to the service origin; none otherwise
  // (and when the state lock is poisoned). Thread-safe.
  std::optional<std::string> bridge_token() const;

  // For tests.
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit Service(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  Result<boost::json::value> change_link(StateLock locked, Config config);

  const std::shared_ptr<Inner> inner_;
  std::jthread thread_;  // Last: joined before the rest goes.
};

}  // namespace morvel_cloud
