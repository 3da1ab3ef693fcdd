// The application's bridge handler on the show library (bench_library.h: 2,000 songs, 300
// setlists, 2,000 presets, its store under 6 MiB) in a temporary folder, with its controller
// and a real peer service on loopback, for the benchmarks of the bridge. Built once per run;
// nothing here is timed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/json.hpp>

#include "app/src/browser_bridge.h"
#include "bench/bench_library.h"
#include "core/src/controller.h"
#include "peer/src/service.h"

namespace morvel_bench {

class BridgeLibrary {
 public:
  using GuardedController = morvel_setlist_app_lib::browser_bridge::GuardedController;
  using SetlistHandler = morvel_setlist_app_lib::browser_bridge::SetlistHandler;

  BridgeLibrary() : folder_(make_folder()) {
    namespace bj = boost::json;
    using morvel_show_core::Controller;
    using morvel_show_core::bench::check;
    const std::filesystem::path path = folder_ / "library.json";
    auto written = Controller::from_data(path, morvel_show_core::bench::show_library(),
                                         morvel_show_core::Persistence::Saved);
    check(written.has_value() && written->save().has_value(), "save");
    auto controller = Controller::create(path);
    check(controller.has_value(), "open");
    controller_ = std::make_shared<GuardedController>("Herstart de diredadi-app",
                                                      std::move(controller).value());
    morvel_peer::Options options;
    options.listen = {{127, 0, 0, 1}, 0};
    options.discovery = false;
    auto peer = morvel_peer::Service::with_options(controller_, folder_ / "peer.json", options);
    check(peer.has_value(), "peer");
    peer_ = std::move(peer).value();
    handler_ = std::make_shared<SetlistHandler>(folder_, controller_, peer_,
                                                std::weak_ptr<morvel_cloud::Service>(),
                                                std::weak_ptr<morvel_output::Service>());
    auto held = controller_->lock();
    check(held.has_value(), "lock");
    auto text = (*held)->api("sync/export_text", bj::object());
    check(text.has_value() && text->is_string(), "export");
    // Imported once before anything is timed: the first import of an exported store records
    // and saves what the export settled, and every later one changes nothing.
    check((*held)->api("sync/import_text", bj::value({{"text", *text}})).has_value(), "import");
    text = (*held)->api("sync/export_text", bj::object());
    check(text.has_value() && text->is_string(), "export");
    store_ = std::string(text->as_string());
    std::fprintf(stderr, "store: %zu bytes\n", store_.size());
  }
  ~BridgeLibrary() {
    handler_.reset();
    peer_->stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  BridgeLibrary(const BridgeLibrary&) = delete;
  BridgeLibrary& operator=(const BridgeLibrary&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::shared_ptr<GuardedController>& controller() const { return controller_; }
  morvel_peer::Service& peer() const { return *peer_; }
  SetlistHandler& handler() const { return *handler_; }
  const std::shared_ptr<SetlistHandler>& shared_handler() const { return handler_; }
  const std::string& store() const { return store_; }

 private:
  static std::filesystem::path make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-bench-XXXXXX").string();
    morvel_show_core::bench::check(::mkdtemp(pattern.data()) != nullptr, "folder");
    return pattern;
  }

  const std::filesystem::path folder_;
  std::shared_ptr<GuardedController> controller_;
  std::shared_ptr<morvel_peer::Service> peer_;
  std::shared_ptr<SetlistHandler> handler_;
  std::string store_;
};

}  // namespace morvel_bench
