// The command handler for the page's fifteen commands: matches the command name exactly,
// reads the arguments with the window shell's texts, and runs each command either at once
// (open_startpunt, app_update_info, app_update_open, qa_window, qa_report) or as a task on its
// blocking pool (show_api, support_api, onboarding_api, duvo_api, duvo_turn, duvo_tool,
// app_update_check, app_update_download), answering through the call's responder. Owns the blocking
// pool's threads.
//
//   Commands commands;
//   commands.register_states(app);              // the setup hook, once
//   bridge::CommandHandler handler = commands.handler();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/src/app_runtime.h"
#include "app/src/bridge.h"

namespace morvel_setlist_app_lib::commands {

// Threads of the blocking pool: commands that wait on the network or a service lock each hold
// one while they run.
inline constexpr std::size_t kBlockingThreads = 8;

// The answer of a show_api call whose task ended abnormally.
inline constexpr std::string_view kShowApiAborted = "De opdracht is onverwacht afgebroken";

// Told, after each show_api call has been answered, how long the router took for its path;
// for benchmarks of the page. Runs on the blocking pool: thread-safe and quick.
using RouterTimer = std::function<void(std::string_view path, std::chrono::nanoseconds took)>;

class Commands {
 public:
  // `router_timer` may be null (the application's normal run): nothing is timed then.
  explicit Commands(std::size_t blocking_threads = kBlockingThreads,
                    RouterTimer router_timer = nullptr);
  // Waits for the tasks that are running; tasks not started yet are dropped, and their
  // calls answered with the responder's no-answer text.
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // Registers the shared states the commands take (the application runtime with its
  // services). Until then commands that need them refuse with bridge::missing_state().
  // Only on the shell's thread.
  void register_states(std::shared_ptr<const AppRuntime> app);

  // Takes one call (see bridge::CommandHandler): true for a command it runs, false for any
  // other name, including the commands whose services this build does not have. Never waits.
  // Only on the shell's thread.
  bool handle(bridge::Invocation& call);

  // handle() as a bridge::CommandHandler. `this` must outlive the handler's use.
  bridge::CommandHandler handler();

 private:
  void show_api(bridge::Invocation& call);
  void support_api(bridge::Invocation& call);
  void onboarding_api(bridge::Invocation& call);
  void duvo_api(bridge::Invocation& call);
  void duvo_turn(bridge::Invocation& call);
  void duvo_tool(bridge::Invocation& call);
  void app_update_check(bridge::Invocation& call);
  void app_update_download(bridge::Invocation& call);
  // Runs `body` on the blocking pool and answers the call with its result, or with `aborted`
  // when it ends abnormally.
  void on_pool(bridge::Invocation& call, std::function<Result<boost::json::value>()> body,
               std::string_view aborted);
  void qa_window(bridge::Invocation& call);
  void qa_report(bridge::Invocation& call);

  std::shared_ptr<const AppRuntime> app_;  // Set once by register_states().
  const RouterTimer router_timer_;
  // The blocking pool: its tasks wait in `pool_` for one of the threads named
  // "morvel-command"; the tasks not started when it goes are dropped with it.
  boost::asio::io_context pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> pool_work_;
  std::vector<std::jthread> pool_threads_;  // Last member: joined before app_ and pool_ go.
};

}  // namespace morvel_setlist_app_lib::commands
