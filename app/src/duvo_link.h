// The application's side of the assistant's tool link: the tool handler (read views, two
// small actions, proposals kept behind one-time confirmations and carried out by a later
// execute, and the band-mixer app's three tools), the tool server it runs behind, and the
// body of the page command `duvo_tool`, which runs a tool here or in the band-mixer app.
// Owns, through Runtime, the tool server (its threads and duvo-local.json) and the
// confirmations.
//
//   app->duvo = TRY(duvo_link::create(app));   // Right after the idle pause's guard.
//   const bj::value answer = TRY(duvo_link::duvo_tool("sorvane", body, activity, epoch,
//   *app->duvo));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/app_runtime.h"
#include "base/src/result.h"

namespace morvel_duvo::local {
class Server;
}

namespace morvel_setlist_app_lib::duvo_link {

using morvel_base::Result;

// The answer of `duvo_tool` whose blocking task ended abnormally.
inline constexpr std::string_view kAborted = "Duvo-functie afgebroken";

class ToolHandler;

struct Runtime {
  std::string instance_label;  // Made once per run; "setlist:" + it is the page's actor.
  std::shared_ptr<ToolHandler> handler;
  std::unique_ptr<morvel_duvo::local::Server> server;  // Last: stopped before the handler goes.
  ~Runtime();
};

// Starts this app's tool server in the runtime's data folder with the tool handler, accepting
// while the app is not idle-paused; the server's sentence on failure. The handler reaches the
// runtime's services through a weak handle: the runtime owns the result. Call it once the
// activity guard and its monitor run.
Result<std::unique_ptr<Runtime>> create(const std::shared_ptr<const AppRuntime>& app);

// Runs one tool call of `actor` (a body that morvel_duvo::local::validate accepted) under the
// activity guard: the dispatch of the tool handler. Thread-safe; blocking (service locks, the
// peer link's exchanges).
Result<boost::json::value> handle(ToolHandler& handler, std::string_view actor,
                                  const boost::json::value& body);

// The page command's body: "App gepauzeerd" when the app sleeps or its epoch moved since
// `epoch`; for "sorvane" (other than an execute) makes the band-mixer app run and its link
// answer within 3 s, then sends the call there; "setlist" runs it here; "Onbekende app" for
// any other target. The actor is "setlist:" + the instance label. Blocking; `activity` may be
// null (absent: every check passes).
Result<boost::json::value> duvo_tool(std::string_view target, const boost::json::value& body,
                                     const activity::Activity* activity, std::uint64_t epoch,
                                     const Runtime& runtime);

}  // namespace morvel_setlist_app_lib::duvo_link
