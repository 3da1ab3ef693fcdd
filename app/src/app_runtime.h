// The application-wide bundle of services, built once per process by `runtime` and shared
// by the page commands, the window shell's hooks and the router. Services that this build
// does not carry yet are simply absent: the hooks to them are empty.
//
//   const std::shared_ptr<AppRuntime> app = TRY(runtime(data_dir));
//   auto controller = TRY(app->controller->lock());
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/src/browser_bridge.h"
#include "app/src/onboarding/onboarding.h"
#include "base/src/guarded.h"
#include "base/src/result.h"
#include "browser-bridge/src/activity.h"
#include "cloud/src/service.h"
#include "core/src/controller.h"
#include "network/src/companion_link.h"
#include "output/src/band_link.h"
#include "output/src/service.h"
#include "peer/src/service.h"

namespace morvel_setlist_app_lib {

using morvel_base::Result;

namespace duvo_link {
struct Runtime;  // app/src/duvo_link.h
}

// The sentence of a poisoned controller mutex.
inline constexpr std::string_view kControllerPoisoned = "Herstart de diredadi-app";

namespace activity = morvel_browser_bridge::activity;

using SharedController =
    std::shared_ptr<morvel_base::guarded::Guarded<morvel_show_core::Controller>>;

// The sync requests the router makes after a change of the library. Each only raises a flag
// of its service's worker and returns at once; empty while that service is absent.
struct SyncHooks {
  std::function<void()> peer;   // The peer link: sync with the band's devices.
  std::function<void()> cloud;  // The online library: sync with the maker's service.
};

struct AppRuntime {
  std::filesystem::path data_dir;  // Every service keeps its files here.
  SharedController controller;     // The show core behind its one mutex.
  SyncHooks sync;
  // The loopback server through which the maker's other apps and a second start of this one
  // wake, open and query this app; null only in runtimes that tests build by hand.
  std::unique_ptr<morvel_network::companion::Server> companion;
  // The peer link: the band settings, discovery and sessions, and the "peer/..." actions.
  // Absent only where a runtime is put together without it.
  std::shared_ptr<morvel_peer::Service> peer;
  // The peer link as the output engine and the router ask it: the peer service, or where it
  // is absent a device that belongs to no band.
  std::shared_ptr<morvel_output::BandLink> band;
  // The online library sync: cloud.json, the "cloud/..." actions and the sync rounds. Absent
  // only where a runtime is put together without it.
  std::shared_ptr<morvel_cloud::Service> cloud;
  // The output engine. Absent only where a runtime is put together without it; the router
  // then leaves output, selection and disarming to the controller alone.
  std::shared_ptr<morvel_output::Service> output;
  // The browser bridge: its service, or the sentence with which it did not start; the page's
  // "bridge/..." commands go to it. Absent only in runtimes that tests build by hand.
  std::optional<browser_bridge::Runtime> bridge;
  // The idle pause: after six hours without user activity it suspends the services through
  // suspend_services, and the page's touch, a gain of focus or a companion wake resumes
  // them. Absent only in runtimes that tests build by hand; every check then passes.
  std::shared_ptr<activity::Activity> activity;
  // The idle pause's monitor thread, which also runs the touches of a gain of focus; absent
  // with `activity`.
  std::optional<activity::Monitor> activity_monitor;
  // Onboarding: the band-action lock, the nearby-discovery slot and the local onboarding
  // server the band-mixer app asks. Built last; absent only in runtimes that tests build by
  // hand.
  std::optional<onboarding::Runtime> onboarding;
  // The assistant's tool link: the tool server that the band-mixer app calls and the tool
  // handler behind it and `duvo_tool`. Last: it goes first. Absent only in runtimes that
  // tests build by hand.
  std::shared_ptr<duvo_link::Runtime> duvo;
};

// The idle pause's hook: suspends (true) or resumes (false) the services that sleep with the
// application, in their order (the process's gateway first, whichever runtime asks); a refusal of
// the output service is dropped, as the others must still follow. Thread-safe.
void suspend_services(const AppRuntime& app, bool suspended);

}  // namespace morvel_setlist_app_lib
