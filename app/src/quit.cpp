#include "app/src/quit.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/threads.h"
#include "network/src/gateway.h"

namespace morvel_setlist_app_lib::quit {
namespace {

// Ends the process without running anything more of it: neither the destructors of its
// services nor those of its static objects, either of which may be what hangs.
[[noreturn]] void end_now(std::string_view reason) {
  std::cerr << "Diredadi-app sluit direct af: " << reason << '\n';
  std::_Exit(kForcedExit);
}

}  // namespace

void stop_services(const AppRuntime& app) {
  if (app.companion != nullptr) {
    app.companion->stop();
  }
  if (app.activity != nullptr) {
    app.activity->close();
  }
  suspend_services(app, true);
  // The bridge started after the services its handler reaches, so it stops before them; its
  // workers and the assistant relay's maintenance may be inside the TLS library, which is
  // torn down once the process ends.
  if (app.bridge.has_value()) {
    app.bridge->stop();
  }
  if (app.output != nullptr) {
    app.output->stop();
  }
  if (app.cloud != nullptr) {
    app.cloud->stop();
  }
  if (app.peer != nullptr) {
    app.peer->stop();
  }
  if (const std::shared_ptr<morvel_network::gateway::Gateway> gateway =
          morvel_network::gateway::active()) {
    gateway->stop();
  }
}

Quit::Quit(std::chrono::seconds patience) : patience_(patience) {}

Quit::~Quit() {
  if (work_.joinable()) {
    work_.join();  // Bounded: the watch ends the process when this takes too long.
  }
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
  }
  released_.notify_all();
  if (watch_.joinable()) {
    watch_.join();
  }
}

void Quit::request(std::function<void()> work) {
  {
    const std::lock_guard lock(mutex_);
    if (requested_) {
      end_now("een tweede verzoek om te stoppen kwam tijdens het afsluiten");
    }
    requested_ = true;
  }
  watch_ = morvel_base::threads::start_thread("morvel-quit-watch", [this] { watch(); });
  work_ = morvel_base::threads::start_thread("morvel-quit", std::move(work));
}

void Quit::watch() {
  std::unique_lock lock(mutex_);
  if (!released_.wait_for(lock, patience_, [this] { return ended_; })) {
    end_now("de diensten waren na " + std::to_string(patience_.count()) + " s nog niet gestopt");
  }
}

}  // namespace morvel_setlist_app_lib::quit
