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

#include "base/src/guarded.h"
#include "base/src/result.h"
#include "core/src/controller.h"
#include "network/src/companion_link.h"

namespace morvel_setlist_app_lib {

using morvel_base::Result;

// The sentence of a poisoned controller mutex.
inline constexpr std::string_view kControllerPoisoned = "Herstart de diredadi-app";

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
};

}  // namespace morvel_setlist_app_lib
