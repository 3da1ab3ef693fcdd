// Onboarding in the application: the long-lived onboarding runtime (the band-action lock,
// the slot of the nearby-discovery object, the local onboarding server through which the
// band-mixer app asks for this device's identity, a browser admission or a name change), the
// page command's action handler `onboarding_api` and the check `existing` of a present online
// link. The runtime owns the local server's threads; every action blocks its caller.
//
//   const Runtime onboarding = TRY(create(data_dir, bridge, activity, controller, cloud, peer));
//   const boost::json::value answer = TRY(onboarding_api(context, epoch, "poll", nullptr));
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/browser_bridge.h"
#include "app/src/onboarding/login.h"
#include "base/src/guarded.h"
#include "base/src/result.h"
#include "browser-bridge/src/activity.h"
#include "browser-bridge/src/onboarding_discovery.h"
#include "browser-bridge/src/onboarding_local.h"

namespace morvel_setlist_app_lib::onboarding {

using morvel_base::Result;
using Discovery = morvel_browser_bridge::onboarding_discovery::Discovery;
using NearbySlot = morvel_base::guarded::Guarded<std::unique_ptr<Discovery>>;

// The answer of an onboarding_api task that ended abnormally.
inline constexpr std::string_view kAborted = "Onboarding afgebroken";

// Cheap to copy: every field but the path is shared.
struct Runtime {
  std::filesystem::path data_dir;
  std::shared_ptr<morvel_browser_bridge::activity::Lock> lock;  // The band-action lock.
  std::shared_ptr<NearbySlot> nearby;  // Empty at start; "start" and "host" fill it.
  std::shared_ptr<morvel_browser_bridge::onboarding_local::Server> local;

  // With true (the idle pause begins) drops the discovery object, which withdraws this
  // device's advertised request and stops browsing; with false does nothing. Thread-safe.
  void suspend(bool paused) const;
};

// Starts the local onboarding server (onboarding-local.json in `data_dir`), whose requests
// run local_handler under the band-action lock and which takes no connection while
// `activity` sleeps. The server's sentence when it cannot start. `bridge` may lack a service.
Result<Runtime> create(const std::filesystem::path& data_dir, const browser_bridge::Runtime& bridge,
                       const std::shared_ptr<morvel_browser_bridge::activity::Activity>& activity,
                       const SharedController& controller,
                       const std::shared_ptr<morvel_cloud::Service>& cloud,
                       const std::shared_ptr<morvel_peer::Service>& peer);

// What a band action reaches: the runtime, the services and the bridge, the activity guard.
struct Context {
  Runtime runtime;
  Services services;
  browser_bridge::Runtime bridge;
  std::shared_ptr<morvel_browser_bridge::activity::Activity> activity;
};

// One request of the local onboarding server: {"op": "identity-change" | "identity" |
// "bridge", "input"}. Runs under the band-action lock and the activity guard of this moment.
// "Bandtoegang bezet", the guard's sentences, "Onbekende lokale onboardingactie" and the
// sentences of each operation.
Result<boost::json::value> local_handler(const Context& context, const boost::json::value& body);

// The page command's actions "start", "poll", "local-status", "host", "login",
// "identity-change", run under the band-action lock and the guard of `epoch` (read when the
// command began). "Onbekende onboardingactie", the guard's and each action's sentences.
Result<boost::json::value> onboarding_api(const Context& context, std::uint64_t epoch,
                                          std::string_view action, const boost::json::value& body);

// Whether the device already has an online link the service accepts (GET of the manifest
// with its token, 10 s). "Bestaande koppeling niet leesbaar; niets vervangen", "Bestaande
// koppeling ongeldig; niets vervangen", "Bestaande koppeling heeft een andere herkomst; niets
// vervangen", "Internet niet beschikbaar", "Kan de bestaande koppeling niet controleren.
// Verbind met internet; niets vervangen.", "De bestaande koppeling kon niet worden
// gecontroleerd. Niets vervangen."
Result<bool> existing(const std::filesystem::path& data_dir);

}  // namespace morvel_setlist_app_lib::onboarding
