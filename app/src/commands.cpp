#include "app/src/commands.h"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/src/app_updates.h"
#include "app/src/duvo.h"
#include "app/src/duvo_link.h"
#include "app/src/mac_qa.h"
#include "app/src/onboarding/onboarding.h"
#include "app/src/show_api.h"
#include "app/src/startpunt.h"
#include "app/src/support.h"
#include "duvo/src/local.h"

namespace morvel_setlist_app_lib::commands {
namespace {

namespace bj = boost::json;

// The name under which missing_state() names the application runtime with its services.
constexpr std::string_view kLibraryState = "bibliotheek";
// The profile sync asks before the runtime is built; it is told so in its own words.
constexpr std::string_view kNotStarted = "Diredadi is nog niet gestart";
constexpr std::string_view kCloudProfilePath = "member-profile/cloud";

}  // namespace

Commands::Commands(std::size_t blocking_threads, RouterTimer router_timer)
    : router_timer_(std::move(router_timer)), pool_(blocking_threads) {}

Commands::~Commands() {
  pool_.stop();
  pool_.join();
}

void Commands::register_states(std::shared_ptr<const AppRuntime> app) { app_ = std::move(app); }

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
  return [this](bridge::Invocation& call) { return handle(call); };
}

void Commands::show_api(bridge::Invocation& call) {
  if (app_ == nullptr) {
    const Result<std::string> early = bridge::required_text(call, "path");
    call.responder.reject(early.has_value() && *early == kCloudProfilePath
                              ? std::string(kNotStarted)
                              : bridge::missing_state(call.command, kLibraryState));
    return;
  }
  Result<std::string> path = bridge::required_text(call, "path");
  if (!path.has_value()) {
    call.responder.reject(std::move(path).error());
    return;
  }
  Result<std::optional<bj::value>> body = bridge::optional_json(call, "body");
  if (!body.has_value()) {
    call.responder.reject(std::move(body).error());
    return;
  }
  boost::asio::post(
      pool_, [app = app_, timer = router_timer_, path = std::move(path).value(),
              body = std::move(body).value(), responder = std::move(call.responder)]() mutable {
        try {
          const auto start = std::chrono::steady_clock::now();
          Result<bj::value> answer = morvel_setlist_app_lib::show_api(*app, path, std::move(body));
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

void Commands::support_api(bridge::Invocation& call) {
  Result<bj::value> input = bridge::required_json(call, "input");
  if (!input.has_value()) {
    call.responder.reject(std::move(input).error());
    return;
  }
  on_pool(
      call, [input = std::move(input).value()] { return support::dispatch(input); },
      support::kAborted);
}

void Commands::onboarding_api(bridge::Invocation& call) {
  if (app_ == nullptr || !app_->onboarding.has_value() || app_->activity == nullptr) {
    call.responder.reject(bridge::missing_state(call.command, kLibraryState));
    return;
  }
  // The epoch of the command's start: work begun before a pause or a reopen is refused when
  // it gets to run.
  const std::uint64_t epoch = app_->activity->epoch();
  Result<std::string> action = bridge::required_text(call, "action");
  if (!action.has_value()) {
    call.responder.reject(std::move(action).error());
    return;
  }
  Result<bj::value> body = bridge::required_json(call, "body");
  if (!body.has_value()) {
    call.responder.reject(std::move(body).error());
    return;
  }
  onboarding::Context context{*app_->onboarding,
                              {app_->data_dir, app_->controller, app_->cloud, app_->peer},
                              app_->bridge.value_or(browser_bridge::Runtime()),
                              app_->activity};
  on_pool(
      call,
      [context = std::move(context), epoch, action = std::move(action).value(),
       body = std::move(body).value()] {
        return onboarding::onboarding_api(context, epoch, action, body);
      },
      onboarding::kAborted);
}

void Commands::duvo_api(bridge::Invocation& call) {
  if (app_ == nullptr) {
    call.responder.reject(bridge::missing_state(call.command, kLibraryState));
    return;
  }
  Result<std::string> method = bridge::required_text(call, "method");
  if (!method.has_value()) {
    call.responder.reject(std::move(method).error());
    return;
  }
  Result<std::string> path = bridge::required_text(call, "path");
  if (!path.has_value()) {
    call.responder.reject(std::move(path).error());
    return;
  }
  Result<std::optional<bj::value>> body = bridge::optional_json(call, "body");
  if (!body.has_value()) {
    call.responder.reject(std::move(body).error());
    return;
  }
  // The target is chosen on the pool: the cloud service's bearer is read under its lock.
  on_pool(
      call,
      [app = app_, method = std::move(method).value(), path = std::move(path).value(),
       body = std::move(body).value()]() -> Result<bj::value> {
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
  Result<std::string> conversation = bridge::required_text(call, "conversation");
  if (!conversation.has_value()) {
    call.responder.reject(std::move(conversation).error());
    return;
  }
  Result<bj::value> body = bridge::required_json(call, "body");
  if (!body.has_value()) {
    call.responder.reject(std::move(body).error());
    return;
  }
  Result<bridge::Channel> channel = bridge::required_channel(call, "onEvent");
  if (!channel.has_value()) {
    call.responder.reject(std::move(channel).error());
    return;
  }
  on_pool(
      call,
      [app = app_, conversation = std::move(conversation).value(), body = std::move(body).value(),
       channel = std::move(channel).value()]() -> Result<bj::value> {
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
  Result<std::string> target = bridge::required_text(call, "target");
  if (!target.has_value()) {
    call.responder.reject(std::move(target).error());
    return;
  }
  Result<bj::value> body = bridge::required_json(call, "body");
  if (!body.has_value()) {
    call.responder.reject(std::move(body).error());
    return;
  }
  // Refused before a task starts.
  if (const Result<void> valid = morvel_duvo::local::validate(*body); !valid.has_value()) {
    call.responder.reject(valid.error());
    return;
  }
  const std::uint64_t epoch = app_->activity != nullptr ? app_->activity->epoch() : 0;
  on_pool(
      call,
      [app = app_, target = std::move(target).value(), body = std::move(body).value(), epoch] {
        return duvo_link::duvo_tool(target, body, app->activity.get(), epoch, *app->duvo);
      },
      duvo_link::kAborted);
}

void Commands::app_update_check(bridge::Invocation& call) {
  const Result<bool> force = bridge::required_bool(call, "force");
  if (!force.has_value()) {
    call.responder.reject(force.error());
    return;
  }
  on_pool(
      call, [force = *force] { return app_updates::check(force); }, app_updates::kCheckAborted);
}

void Commands::app_update_download(bridge::Invocation& call) {
  Result<bj::value> release = bridge::required_json(call, "confirmedRelease");
  if (!release.has_value()) {
    call.responder.reject(std::move(release).error());
    return;
  }
  const Result<bool> confirmed = bridge::required_bool(call, "confirmed");
  if (!confirmed.has_value()) {
    call.responder.reject(confirmed.error());
    return;
  }
  if (!*confirmed) {  // Refused at once: nothing goes to the pool, nothing to the network.
    call.responder.answer(app_updates::download(*release, false));
    return;
  }
  on_pool(
      call, [release = std::move(release).value()] { return app_updates::download(release, true); },
      app_updates::kDownloadAborted);
}

void Commands::qa_window(bridge::Invocation& call) {
  Result<std::string> action = bridge::required_text(call, "action");
  if (!action.has_value()) {
    call.responder.reject(std::move(action).error());
    return;
  }
  call.responder.answer(mac_qa::qa_window(call.window, *action));
}

void Commands::qa_report(bridge::Invocation& call) {
  Result<bj::value> result = bridge::required_json(call, "result");
  if (!result.has_value()) {
    call.responder.reject(std::move(result).error());
    return;
  }
  call.responder.answer(mac_qa::qa_report(*result));
}

}  // namespace morvel_setlist_app_lib::commands
