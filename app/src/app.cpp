#include "app/src/app.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include "app/src/app_config.h"
#include "app/src/assets.h"
#include "app/src/cloud_wiring.h"
#include "app/src/commands.h"
#include "app/src/duvo_link.h"
#include "app/src/mac_qa.h"
#include "app/src/peer_wiring.h"
#include "app/src/quit.h"
#include "app/src/sample_fetch.h"
#include "app/src/support.h"
#include "app/src/window_shell.h"
#include "base/src/data_folder.h"
#include "base/src/guarded.h"
#include "base/src/threads.h"
#include "base/src/udp.h"
#include "core/src/controller.h"
#include "core/src/plugins.h"
#include "network/src/companion.h"
#include "network/src/companion_link.h"
#include "network/src/gateway.h"
#include "network/src/gateway_link.h"
#include "output/src/band_link.h"
#include "output/src/service.h"
#include "output/src/title_links.h"

namespace morvel_setlist_app_lib {
namespace {

namespace fs = std::filesystem;
namespace companion = morvel_network::companion;
using morvel_base::Error;
using window_shell::Shell;
using window_shell::Window;

// The application context is prepared on a thread with this stack.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kStartFailed = 101;
// How long show_existing waits for the shell's thread.
constexpr std::chrono::seconds kShowPatience{5};

constexpr std::string_view kStartBusy = "Appstart bezet";

// Process-wide state of start-up. RUNTIME_INIT serialises `runtime` and is poisoned when a
// builder ends abnormally; RUNTIME and ACTIVE_APP are set once, and RUNTIME is released once the
// shell's loop has ended.
morvel_base::Guarded<std::monostate> RUNTIME_INIT{std::string(kStartBusy)};
std::atomic<std::shared_ptr<AppRuntime>> RUNTIME;
std::atomic<std::shared_ptr<const window_shell::Handle>> ACTIVE_APP;

bool headless() {
  const char* value = std::getenv("MORVEL_SHOW_HEADLESS");
  return value != nullptr && std::string_view(value) == "1";
}

// The benchmark of the real window (bench/window_bench.sh) reads the router's time of each
// show_api call from standard error; only a headless test run with MORVEL_BENCH_ROUTER_TIMES
// "1" writes them, one line each: "router <path> <nanoseconds>".
commands::RouterTimer router_timer() {
  const char* value = std::getenv("MORVEL_BENCH_ROUTER_TIMES");
  if (!headless() || value == nullptr || std::string_view(value) != "1") {
    return nullptr;
  }
  return [](std::string_view path, std::chrono::nanoseconds took) {
    // One write per line, so the lines of calls that end together don't mix.
    const std::string line =
        "router " + std::string(path) + " " + std::to_string(took.count()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

Result<window_shell::Context> prepare_context() {
  assets::Assets assets = TRY(assets::Assets::create(assets::embedded()));
  return window_shell::Context{app_config::configuration(), std::move(assets)};
}

// --- Hooks of the companion server, called on its connection threads ---

Result<void> companion_wake() {
  const std::shared_ptr<AppRuntime> app = RUNTIME.load();
  if (app == nullptr || app->activity == nullptr) {
    return {};  // Still starting: nothing has paused yet.
  }
  (void)app->activity->touch();
  if (app->activity->sleeping()) {
    return Error("App sluit af; open de app opnieuw");
  }
  return {};
}

Result<void> companion_open() { return show_existing(); }

// The server lets through only what query_allowed allows: support actions other than "send"
// with a small input, and diagnoses that pass the report check.
Result<boost::json::value> companion_query(const companion::Query& query) {
  const std::shared_ptr<AppRuntime> app = RUNTIME.load();
  if (app == nullptr) {
    return Error("Diredadi start nog");
  }
  switch (query.kind) {
    case companion::Query::Kind::recorder_mac_status:
    case companion::Query::Kind::recorder_mac_find:
      break;
    case companion::Query::Kind::diagnostics:
      return support::snapshot(*app);
    case companion::Query::Kind::diagnostic_upload:
      return support::upload(*app, query.field);
    case companion::Query::Kind::support:
      return support::dispatch(*app, query.field);
  }
  return Error("Onbekende Diredadi-lezing");
}

// --- Hooks of the window shell ---

Result<void> setup(Shell& shell, commands::Commands& commands) {
  const fs::path data_dir = TRY(data_directory());
  std::shared_ptr<AppRuntime> app = TRY(runtime(data_dir));
  commands.register_states(std::move(app));
  std::shared_ptr<const window_shell::Handle> unset;
  ACTIVE_APP.compare_exchange_strong(unset,
                                     std::make_shared<const window_shell::Handle>(shell.handle()));
  if (companion::background() || headless()) {
    return {};
  }
  if (Window* main = shell.window(app_config::kMainWindow)) {
    main->show();  // Shown, not focused.
  }
  return {};
}

void on_window_event(Window& window, window_shell::WindowEvent& event) {
  switch (event.kind) {
    case window_shell::WindowEvent::Kind::CloseRequested:
      // The application keeps running without a visible window.
      event.prevent_close = true;
      window.hide();
      break;
    case window_shell::WindowEvent::Kind::Focused:
      // A gain of focus counts as user activity for the idle pause. The touch may wake the
      // services, which takes a while: the activity's monitor thread runs it.
      if (const std::shared_ptr<AppRuntime> app = RUNTIME.load();
          app != nullptr && app->activity != nullptr) {
        app->activity->touch_soon();
      }
      break;
    case window_shell::WindowEvent::Kind::Destroyed:
      break;
  }
}

void show_again(Window& window) {
  window.show();
  window.unminimize();
  window.focus();
}

// Stops the services on the quit thread while the loop still runs, then lets the loop end.
void quit_in_order(Shell& shell, quit::Quit& quit) {
  quit.request([handle = shell.handle()] {
    if (const std::shared_ptr<AppRuntime> app = RUNTIME.load()) {
      quit::stop_services(*app);
    }
    handle.post([](Shell& running) { running.request_exit(0); });
  });
}

void on_run_event(Shell& shell, window_shell::RunEvent& event, quit::Quit& quit) {
  switch (event.kind) {
    case window_shell::RunEvent::Kind::QuitRequested:
      quit_in_order(shell, quit);
      break;
    case window_shell::RunEvent::Kind::ExitRequested:
      if (!event.exit_code.has_value()) {
        event.prevent_exit = true;  // Keeps running without windows, until reopened.
      }
      break;
    case window_shell::RunEvent::Kind::Reopen: {
      Window* main = shell.window(app_config::kMainWindow);
      if (main != nullptr) {
        show_again(*main);
      } else {
        const Result<Window*> rebuilt = shell.create_window(shell.config().windows.front());
        if (!rebuilt.has_value()) {
          return;
        }
        main = *rebuilt;
        main->show();
        main->focus();
      }
      mac_qa::reopened(*main);
      break;
    }
  }
}

// The start after the single-instance gate; answers the exit code for the process.
int start() {
  // First: its watch bounds everything declared after it, the shell's end included.
  quit::Quit quit;
  std::optional<Result<window_shell::Context>> context;
  const Result<void> prepared = morvel_base::threads::run_with_stack(
      "morvel-context", kContextStackBytes, [&context] { context = prepare_context(); });
  if (!prepared.has_value() || !context.has_value()) {
    std::cerr << "Diredadi-appcontext kon niet worden gemaakt\n";
    return kStartFailed;
  }
  if (!context->has_value()) {
    std::cerr << "Diredadi-appcontext kon niet worden gemaakt: " << context->error() << '\n';
    return kStartFailed;
  }

  commands::Commands commands(commands::kBlockingThreads, router_timer());
  Shell::Hooks hooks{
      .page_load = &mac_qa::loaded,
      .setup = [&commands](Shell& shell) { return setup(shell, commands); },
      .window_event = &on_window_event,
      .commands = commands.handler(),
  };
  Result<std::unique_ptr<Shell>> shell =
      Shell::build(std::move(*context).value(), std::move(hooks));
  if (!shell.has_value()) {
    std::cerr << "Diredadi-app kon niet starten: " << shell.error() << '\n';
    return kStartFailed;
  }
  const int code = (*shell)->run([&quit](Shell& running, window_shell::RunEvent& event) {
    on_run_event(running, event, quit);
  });
  // The services go with the locals here, while the quit's watch still bounds their end: kept
  // to the static destructors they would end after the TLS library's clean-up at exit.
  RUNTIME.store(nullptr);
  return code;
}

}  // namespace

void run() {
  Result<std::optional<companion::Instance>> entry =
      companion::desktop_entry(companion::App::setlist);
  if (!entry.has_value()) {
    std::cerr << entry.error() << '\n';
    return;
  }
  if (!entry->has_value()) {
    return;  // The running instance answered.
  }
  const int code = start();
  entry->reset();  // Releases the single-instance lock.
  if (code != 0) {
    std::exit(code);
  }
}

Result<std::shared_ptr<AppRuntime>> runtime(const fs::path& data_dir) {
  auto init = TRY(RUNTIME_INIT.lock());
  if (std::shared_ptr<AppRuntime> built = RUNTIME.load()) {
    return built;
  }
  auto app = std::make_shared<AppRuntime>();
  app->data_dir = data_dir;
  // The gateway keeps itself alive; the runtime reaches it through gateway::active().
  const std::shared_ptr<morvel_network::gateway::Gateway> gateway =
      TRY(morvel_network::gateway::install_at_start(
          data_dir, std::make_shared<morvel_network::gateway::Desktop>()));
  morvel_show_core::Controller controller =
      TRY(morvel_show_core::Controller::create(data_dir / "library.json"));
  // The song-title link to the mixer app sends through real loopback sockets; it stays off
  // until "link/set" switches it on.
  controller.install_title_sender(
      std::make_unique<morvel_base::udp::LoopbackSender>(morvel_show_core::plugins::kSorvanePort));
  app->controller = std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
      std::string(kControllerPoisoned), std::move(controller));
  app->companion = TRY(companion::Server::start_with_query(
      data_dir, companion::App::setlist, &companion_wake, &companion_open, &companion_query));

  // The output engine and the peer link ask the gateway whether this device shares its
  // internet.
  const auto sharing = std::make_shared<morvel_network::gateway::GatewayLink>();
  TRY(start_peer(*app, sharing));
  TRY(start_cloud(*app));
  // The sibling apps hear the current song from the output service's local-title thread;
  // the recorder is woken through the companion link before a USB sample plays.
  morvel_output::Siblings siblings{morvel_output::sibling_title_links(),
                                   [] { return companion::ensure(companion::App::recorder); }};
  app->output = TRY(morvel_output::Service::create(data_dir / "output.json", app->controller,
                                                   app->band, sharing, std::move(siblings)));
  // New providers are worth a sync with the online library; the hook reaches whatever cloud
  // sync the runtime carries when it fires.
  gateway->on_change([weak = std::weak_ptr<AppRuntime>(app)] {
    if (const std::shared_ptr<AppRuntime> runtime = weak.lock(); runtime && runtime->sync.cloud) {
      runtime->sync.cloud();
    }
  });
  // Sample downloads for device audio go to the online library with its credential.
  app->output->set_sample_fetch(sample_fetch::provider(app->cloud));
  TRY(wire_cloud_and_peer(*app));
  // The browser bridge cannot fail the start: without it the page shows why.
  app->bridge =
      browser_bridge::create(data_dir, app->controller, app->peer, app->cloud, app->output);
  // The idle pause comes after the services it suspends. Its hook holds the runtime weakly:
  // the runtime owns the guard.
  app->activity =
      activity::Activity::create([weak = std::weak_ptr<AppRuntime>(app)](bool suspended) {
        if (const std::shared_ptr<AppRuntime> held = weak.lock()) {
          suspend_services(*held, suspended);
        }
      });
  if (app->bridge->service() != nullptr) {
    app->bridge->service()->set_activity(app->activity);
  }
  // Without its monitor the idle pause never comes: the start fails.
  activity::Monitor monitor = TRY(activity::Activity::monitor(app->activity));
  app->activity_monitor.emplace(std::move(monitor));
  // The assistant's tool link starts once the pause it follows exists; its failure is the
  // start's.
  app->duvo = TRY(duvo_link::create(app));
  // Onboarding comes last: its local server answers the band-mixer app with every other
  // service in place.
  app->onboarding = TRY(onboarding::create(data_dir, *app->bridge, app->activity, app->controller,
                                           app->cloud, app->peer));
  RUNTIME.store(app);
  return app;
}

void suspend_services(const AppRuntime& app, bool suspended) {
  if (const std::shared_ptr<morvel_network::gateway::Gateway> gateway =
          morvel_network::gateway::active()) {
    gateway->suspend(suspended);
  }
  if (app.output != nullptr) {
    (void)app.output->suspend(suspended);  // Refused or not, the other services follow.
  }
  if (app.peer != nullptr) {
    app.peer->suspend(suspended);
  }
  if (app.cloud != nullptr) {
    app.cloud->suspend(suspended);
  }
  if (app.bridge.has_value() && app.bridge->service() != nullptr) {
    app.bridge->service()->suspend(suspended);
  }
  if (app.onboarding.has_value()) {
    app.onboarding->suspend(suspended);
  }
}

std::shared_ptr<AppRuntime> built_runtime() { return RUNTIME.load(); }

Result<fs::path> data_directory() {
  const fs::path platform =
      TRY(morvel_base::data_folder::platform_data_dir(app_config::kIdentifier));
  if (const char* chosen = std::getenv("MORVEL_SHOW_DATA")) {
    return fs::path(chosen);
  }
  return platform;
}

Result<void> show_existing() {
  const std::shared_ptr<const window_shell::Handle> app = ACTIVE_APP.load();
  if (app == nullptr) {
    return Error("Appvenster wordt nog gestart");
  }
  auto shown = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> answer = shown->get_future();
  app->post([shown](Shell& shell) {
    Window* main = shell.window(app_config::kMainWindow);
    if (main == nullptr) {
      shown->set_value(Error("Appvenster nog niet gereed"));
      return;
    }
    main->set_skip_taskbar(false);
    show_again(*main);
    shown->set_value({});
  });
  if (app->on_shell_thread()) {
    return {};  // Waiting here would stall the very thread that shows it; it follows shortly.
  }
  if (answer.wait_for(kShowPatience) != std::future_status::ready) {
    return Error("Appvenster kon niet openen");
  }
  return answer.get();
}

void reopen() {
  if (const std::shared_ptr<const window_shell::Handle> app = ACTIVE_APP.load()) {
    app->post([](Shell& shell) { shell.reopen(); });
  }
}

}  // namespace morvel_setlist_app_lib
