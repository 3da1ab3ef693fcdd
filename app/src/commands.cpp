/*
 * Maps a command name to a member function, reads that command's arguments on the calling thread
 * and answers through the responder. Commands that may block move their arguments and the
 * responder into a task on pool_, so the Invocation itself is not needed once handle() returns.
 * Tasks that use the runtime capture app_ or parts copied from it. Argument errors and a missing
 * runtime are answered before a task is posted, and an exception inside a task becomes a rejection
 * with that command's own text.
 */
#include "app/src/commands.h"

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "app/src/app_updates.h"
#include "app/src/duvo.h"
#include "app/src/duvo_link.h"
#include "app/src/mac_qa.h"
#include "app/src/onboarding/onboarding.h"
#include "app/src/show_api.h"
#include "app/src/startpunt.h"
#include "app/src/support.h"
#include "base/src/threads.h"
#include "duvo/src/local.h"

namespace morvel_setlist_app_lib::commands {
namespace {

namespace bj = boost::json;

// The name under which missing_state() names the application runtime with its services.
constexpr std::string_view kLibraryState = "bibliotheek";
// The profile sync asks before the runtime is built; it is told so in its own words.
constexpr std::string_view kNotStarted = "Diredadi is nog niet gestart";
constexpr std::string_view kCloudProfilePath = "member-profile/cloud";

// The one reader of a command's arguments: what `read` makes of `call` (it reads them in its
// own order, each with the bridge's readers), or none once the call has been refused with the
// sentence of the first argument that failed.
template <typename Read>
auto read_arguments(bridge::Invocation& call, const Read& read) -> std::optional<
    typename std::invoke_result_t<const Read&, const bridge::Invocation&>::value_type> {
  // The reader sees the call as const and only reports; the rejection is made here. A caller that
  // gets none must return at once, since the call has then been answered.
  auto arguments = read(std::as_const(call));
  if (!arguments.has_value()) {
    call.responder.reject(std::move(arguments).error());
    return std::nullopt;
  }
  return std::move(arguments).value();
}

// A command's JSON argument with its text one, and the text and optional JSON pairs.
struct TextAndJson {
  std::string text;
  bj::value json;
};
struct TextAndOptionalJson {
  std::string text;
  std::optional<bj::value> json;
};

// The readers of the arguments `text` and `json` of a call: the JSON one required, or not.
auto text_and_json(std::string_view text, std::string_view json) {
  // The returned reader stores the two names as views, so they must outlive it; the callers pass
  // literals. TRY stops at the first failure: when both arguments are bad, the call is refused
  // with the sentence of the text one.
  return [text, json](const bridge::Invocation& call) -> Result<TextAndJson> {
    TextAndJson arguments;
    arguments.text = TRY(bridge::required_text(call, text));
    arguments.json = TRY(bridge::required_json(call, json));
    return arguments;
  };
}
auto text_and_optional_json(std::string_view text, std::string_view json) {
  return [text, json](const bridge::Invocation& call) -> Result<TextAndOptionalJson> {
    TextAndOptionalJson arguments;
    arguments.text = TRY(bridge::required_text(call, text));
    arguments.json = TRY(bridge::optional_json(call, json));
    return arguments;
  };
}

}  // namespace

// pool_ is declared before pool_work_, so its executor exists when the guard is built. The guard
// keeps run() from returning while the queue is empty; without it the threads would end before the
// first command. With 8 threads asked for and the fourth start failing, the loop breaks at i = 3
// and three threads serve the queue. A count of zero starts none, and posted tasks would then only
// wait.
Commands::Commands(std::size_t blocking_threads, RouterTimer router_timer)
    : router_timer_(std::move(router_timer)), pool_work_(pool_.get_executor()) {
  pool_threads_.reserve(blocking_threads);
  // Without one pool thread no command could ever run: only the first may end the program.
  // Fewer than asked for run the commands with less at once.
  for (std::size_t i = 0; i < blocking_threads; ++i) {
    if (i == 0) {
      pool_threads_.push_back(
          morvel_base::threads::start_thread("morvel-command", [this] { pool_.run(); }));
      continue;
    }
    Result<std::jthread> thread =
        morvel_base::threads::try_start_thread("morvel-command", [this] { pool_.run(); });
    if (!thread.has_value()) {
      break;
    }
    pool_threads_.push_back(std::move(thread).value());
  }
}

// stop() has to come before the joins: the work guard is still alive here, so run() would not
// return by itself and clearing the vector would wait forever.
Commands::~Commands() {
  pool_.stop();
  pool_threads_.clear();  // Joins them once their running tasks are done.
}

// Must come before the commands that need the runtime. Tasks take their own copy of the pointer,
// so a running task keeps the runtime alive.
void Commands::register_states(std::shared_ptr<const AppRuntime> app) { app_ = std::move(app); }

// True means the name was recognised, also when the call was refused for a bad argument or a
// missing runtime. On false the responder has not been used, so the caller still has to answer the
// call.
bool Commands::handle(bridge::Invocation& call) {
  const std::string_view name = call.command;
  if (name == "show_api") {
    show_api(call);
  } else if (name == "support_api") {
    support_api(call);
  } else if (name == "onboarding_api") {
    onboarding_api(call);
  } else if (name == "duvo_api") {
    duvo_api(call);
  } else if (name == "duvo_turn") {
    duvo_turn(call);
  } else if (name == "duvo_tool") {
    duvo_tool(call);
  } else if (name == "open_startpunt") {
    call.responder.answer(startpunt::open_startpunt());
  } else if (name == "app_update_info") {
    call.responder.resolve(app_updates::app_update_info());
  } else if (name == "app_update_check") {
    app_update_check(call);
  } else if (name == "app_update_download") {
    app_update_download(call);
  } else if (name == "app_update_open") {
    call.responder.answer(app_updates::open_folder());
  } else if (name == "qa_window") {
    qa_window(call);
  } else if (name == "qa_report") {
    qa_report(call);
  } else {
    return false;
  }
  return true;
}

bridge::CommandHandler Commands::handler() {
  // Captures the raw this pointer, so the handler does not keep the Commands object alive.
  return [this](bridge::Invocation& call) { return handle(call); };
}

void Commands::show_api(bridge::Invocation& call) {
  if (app_ == nullptr) {
    // The path is read early just to choose the refusal. A call without a readable path gets the
    // general missing-state sentence, not the argument error.
    const Result<std::string> early = bridge::required_text(call, "path");
    call.responder.reject(early.has_value() && *early == kCloudProfilePath
                              ? std::string(kNotStarted)
                              : bridge::missing_state(call.command, kLibraryState));
    return;
  }
  std::optional<TextAndOptionalJson> arguments =
      read_arguments(call, text_and_optional_json("path", "body"));
  if (!arguments.has_value()) {
    return;
  }
  // Posts its own task instead of using on_pool, because the timer needs the path and the duration
  // next to the answer. The lambda is mutable so that body can be moved into the router.
  boost::asio::post(
      pool_, [app = app_, timer = router_timer_, path = std::move(arguments->text),
              body = std::move(arguments->json), responder = std::move(call.responder)]() mutable {
        try {
          const auto start = std::chrono::steady_clock::now();
          Result<bj::value> answer = morvel_setlist_app_lib::show_api(*app, path, std::move(body));
          // Measured before the answer is sent, so neither the wait in the queue nor the delivery
          // to the page is counted.
          const auto took = std::chrono::steady_clock::now() - start;
          responder.answer(std::move(answer));
          if (timer) {
            timer(path, took);
          }
        } catch (...) {  // The task's boundary: the page gets an answer, the pool lives on.
          responder.reject(std::string(kShowApiAborted));
        }
      });
}

// Takes the responder out of the call, so the caller must not answer it afterwards. The body runs
// later on another thread and has to own what it captures; std::function also requires those
// captures to be copyable. The text in aborted is kept as a view and must outlive the task, which
// holds for the constants passed here. An error returned by body goes through answer(); only an
// exception leads to aborted.
void Commands::on_pool(bridge::Invocation& call, std::function<Result<bj::value>()> body,
                       std::string_view aborted) {
  boost::asio::post(
      pool_, [body = std::move(body), aborted, responder = std::move(call.responder)]() mutable {
        try {
          responder.answer(body());
        } catch (...) {  // The task's boundary: the page gets an answer, the pool lives on.
          responder.reject(std::string(aborted));
        }
      });
}

// Needs no runtime, so unlike show_api it also works before register_states() has been called.
void Commands::support_api(bridge::Invocation& call) {
  std::optional<bj::value> input = read_arguments(
      call, [](const bridge::Invocation& read) { return bridge::required_json(read, "input"); });
  if (!input.has_value()) {
    return;
  }
  on_pool(
      call, [input = std::move(*input)] { return support::dispatch(input); }, support::kAborted);
}

void Commands::onboarding_api(bridge::Invocation& call) {
  // The onboarding state and the activity are both required: the first is dereferenced for the
  // context, the second supplies the epoch. A missing cloud, peer or bridge does not refuse the
  // command here.
  if (app_ == nullptr || !app_->onboarding.has_value() || app_->activity == nullptr) {
    call.responder.reject(bridge::missing_state(call.command, kLibraryState));
    return;
  }
  // The epoch of the command's start: work begun before a pause or a reopen is refused when
  // it gets to run.
  const std::uint64_t epoch = app_->activity->epoch();
  std::optional<TextAndJson> arguments = read_arguments(call, text_and_json("action", "body"));
  if (!arguments.has_value()) {
    return;
  }
  // Built on the shell's thread, before the task is posted. Without a browser bridge the context
  // gets a default-built Runtime.
  onboarding::Context context{*app_->onboarding,
                              {app_->data_dir, app_->controller, app_->cloud, app_->peer},
                              app_->bridge.value_or(browser_bridge::Runtime()),
                              app_->activity};
  on_pool(
      call,
      [context = std::move(context), epoch, action = std::move(arguments->text),
       body = std::move(arguments->json)] {
        return onboarding::onboarding_api(context, epoch, action, body);
      },
      onboarding::kAborted);
}

void Commands::duvo_api(bridge::Invocation& call) {
  if (app_ == nullptr) {
    call.responder.reject(bridge::missing_state(call.command, kLibraryState));
    return;
  }
  struct Arguments {
    std::string method;
    TextAndOptionalJson request;  // The path and the body.
  };
  std::optional<Arguments> arguments =
      read_arguments(call, [](const bridge::Invocation& read) -> Result<Arguments> {
        std::string method = TRY(bridge::required_text(read, "method"));
        // Builds the shared reader and calls it at once, so the arguments are checked in the order
        // method, path, body and the first failure decides the sentence.
        TextAndOptionalJson request = TRY(text_and_optional_json("path", "body")(read));
        return Arguments{std::move(method), std::move(request)};
      });
  if (!arguments.has_value()) {
    return;
  }
  // The target is chosen on the pool: the cloud service's bearer is read under its lock.
  on_pool(
      call,
      [app = app_, method = std::move(arguments->method), path = std::move(arguments->request.text),
       body = std::move(arguments->request.json)]() -> Result<bj::value> {
        const duvo::Target to = TRY(duvo::target(app->cloud.get(), app->activity.get()));
        return duvo::duvo_api(to, method, path, body);
      },
      duvo::kAborted);
}

void Commands::duvo_turn(bridge::Invocation& call) {
  if (app_ == nullptr) {
    call.responder.reject(bridge::missing_state(call.command, kLibraryState));
    return;
  }
  struct Arguments {
    TextAndJson turn;
    bridge::Channel channel;
  };
  std::optional<Arguments> arguments =
      read_arguments(call, [](const bridge::Invocation& read) -> Result<Arguments> {
        TextAndJson turn = TRY(text_and_json("conversation", "body")(read));
        // Read last, so a call with a bad conversation or body is refused without looking at the
        // channel.
        bridge::Channel channel = TRY(bridge::required_channel(read, "onEvent"));
        return Arguments{std::move(turn), std::move(channel)};
      });
  if (!arguments.has_value()) {
    return;
  }
  // The channel moves into the task, which sends the events from a pool thread. The call itself is
  // answered only after duvo_turn() returns, so it holds one pool thread for the whole turn.
  on_pool(
      call,
      [app = app_, conversation = std::move(arguments->turn.text),
       body = std::move(arguments->turn.json),
       channel = std::move(arguments->channel)]() -> Result<bj::value> {
        const duvo::Target to = TRY(duvo::target(app->cloud.get(), app->activity.get()));
        return duvo::duvo_turn(to, conversation, body, channel);
      },
      duvo::kAborted);
}

void Commands::duvo_tool(bridge::Invocation& call) {
  if (app_ == nullptr || app_->duvo == nullptr) {
    call.responder.reject(bridge::missing_state(call.command, kLibraryState));
    return;
  }
  std::optional<TextAndJson> arguments = read_arguments(call, text_and_json("target", "body"));
  if (!arguments.has_value()) {
    return;
  }
  // Refused before a task starts.
  if (const Result<void> valid = morvel_duvo::local::validate(arguments->json);
      !valid.has_value()) {
    call.responder.reject(valid.error());
    return;
  }
  // Taken before the task is queued, so that a pause or reopening during the wait in the queue can
  // be noticed. Without an activity the epoch is 0, and duvo_link's staleness check passes then
  // whatever the number is.
  const std::uint64_t epoch = app_->activity != nullptr ? app_->activity->epoch() : 0;
  on_pool(
      call,
      [app = app_, target = std::move(arguments->text), body = std::move(arguments->json), epoch] {
        // The check at the top found duvo set, and the captured app keeps the object alive during
        // the task.
        return duvo_link::duvo_tool(target, body, app->activity.get(), epoch, *app->duvo);
      },
      duvo_link::kAborted);
}

void Commands::app_update_check(bridge::Invocation& call) {
  const std::optional<bool> force = read_arguments(
      call, [](const bridge::Invocation& read) { return bridge::required_bool(read, "force"); });
  // Tests whether the argument was read, not its value: force = false is a valid request and goes
  // on to the pool.
  if (!force.has_value()) {
    return;
  }
  on_pool(
      call, [force = *force] { return app_updates::check(force); }, app_updates::kCheckAborted);
}

void Commands::app_update_download(bridge::Invocation& call) {
  struct Arguments {
    bj::value release;
    // Starts as false, so an Arguments value that was not filled in does not count as a
    // confirmation.
    bool confirmed = false;
  };
  std::optional<Arguments> arguments =
      read_arguments(call, [](const bridge::Invocation& read) -> Result<Arguments> {
        Arguments taken;
        taken.release = TRY(bridge::required_json(read, "confirmedRelease"));
        taken.confirmed = TRY(bridge::required_bool(read, "confirmed"));
        return taken;
      });
  if (!arguments.has_value()) {
    return;
  }
  // Refused at once: nothing goes to the pool, nothing to the network.
  if (!arguments->confirmed) {
    call.responder.answer(app_updates::download(arguments->release, false));
    return;
  }
  // Only confirmed calls get this far, which is why the task can pass a literal true and does not
  // need to carry the flag.
  on_pool(
      call,
      [release = std::move(arguments->release)] { return app_updates::download(release, true); },
      app_updates::kDownloadAborted);
}

void Commands::qa_window(bridge::Invocation& call) {
  const std::optional<std::string> action = read_arguments(
      call, [](const bridge::Invocation& read) { return bridge::required_text(read, "action"); });
  if (!action.has_value()) {
    return;
  }
  // Runs on the shell's thread while the call and its window are at hand, so nothing has to be
  // kept for a task; the work has to be short because it holds up that thread.
  call.responder.answer(mac_qa::qa_window(call.window, *action));
}

void Commands::qa_report(bridge::Invocation& call) {
  const std::optional<bj::value> result = read_arguments(
      call, [](const bridge::Invocation& read) { return bridge::required_json(read, "result"); });
  if (!result.has_value()) {
    return;
  }
  // Answered on the shell's thread like qa_window, so the report is handled before handle()
  // returns.
  call.responder.answer(mac_qa::qa_report(*result));
}

}  // namespace morvel_setlist_app_lib::commands
