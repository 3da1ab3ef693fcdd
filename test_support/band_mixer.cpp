/*
 * Plays the band-mixer app with up to three servers: the companion server that answers
 * diagnostics, the hand-off server that records and answers operations, and a tool server started
 * on request. The first two are started by start() and call back into the object through a raw
 * pointer, so they must be gone before its fields are. Handlers run while a test changes the role
 * or the refusals; mutex_ guards that state and the counters are atomic. The ask and call
 * functions go the other way, looking up this application's endpoint and sending it one request.
 */
#include "test_support/band_mixer.h"

#include <utility>

#include <boost/json.hpp>

#include "browser-bridge/src/onboarding_local.h"
#include "duvo/src/local.h"

namespace morvel_test_support {

namespace bj = boost::json;
namespace companion = morvel_network::companion;
namespace local = morvel_browser_bridge::onboarding_local;

// What the band-mixer app answers to each operation it takes from this app.
bj::value handoff_answer(std::string_view op, const bj::value& input) {
  // The grant answer echoes the input as "request", so a test can see what arrived.
  if (op == "bridge") {
    return bj::object{{"grant", "mix-grant"}, {"request", input}};
  }
  return bj::object{{"ok", true}, {"op", op}};
}

morvel_base::Result<std::unique_ptr<BandMixerStandIn>> BandMixerStandIn::start(
    const std::filesystem::path& data_dir, std::string role) {
  std::unique_ptr<BandMixerStandIn> mixer(new BandMixerStandIn());
  // Role and folder are set without the lock because no server is running yet.
  mixer->role_ = std::move(role);
  mixer->data_dir_ = data_dir;
  BandMixerStandIn* self = mixer.get();  // The server goes before the object.
  auto server = companion::Server::start_with_query(
      data_dir, companion::App::sorvane, [] { return morvel_base::Result<void>(); },
      [] { return morvel_base::Result<void>(); },
      [self](const companion::Query& query) -> morvel_base::Result<bj::value> {
        if (query.kind != companion::Query::Kind::diagnostics) {
          return morvel_base::Error("Sorvane kent deze appstatusvraag niet");
        }
        // Only diagnostics queries reach this count; other kinds got an error above. The counter
        // is raised without mutex_, which entry() takes itself and which cannot be locked twice.
        ++self->answered_;
        return self->entry();
      });
  if (!server.has_value()) {
    return morvel_base::Error(std::move(server).error());
  }
  auto handoff = local::Server::start_guarded(
      data_dir,
      [self](const std::string& actor, const bj::value& body) -> morvel_base::Result<bj::value> {
        const std::string op(body.at("op").as_string());
        const std::lock_guard lock(self->mutex_);
        // Recorded before the refusal is looked up, so handoffs() also lists operations that were
        // refused. The body must carry "op" as a string and an "input".
        self->handoffs_.push_back(
            bj::object{{"actor", actor}, {"op", op}, {"input", body.at("input")}});
        if (const auto refused = self->refusals_.find(op); refused != self->refusals_.end()) {
          return morvel_base::Error(refused->second);
        }
        return handoff_answer(op, body.at("input"));
      },
      [] { return true; });
  if (!handoff.has_value()) {
    return morvel_base::Error(std::move(handoff).error());
  }
  mixer->handoff_ = std::move(*handoff);
  mixer->server_ = std::move(*server);
  return mixer;
}

BandMixerStandIn::~BandMixerStandIn() {
  // Assigning an empty jthread asks the old one to stop and joins it. This must happen without
  // mutex_ held, since publish_tools() takes it on that thread, and before the reset below, or a
  // late start could fill tools_ again.
  tools_start_ = std::jthread();  // Stopped and joined first.
  {
    const std::lock_guard lock(mutex_);
    tools_.reset();
  }
  if (server_ != nullptr) {
    server_->stop();
  }
}

void BandMixerStandIn::set_role(std::string role) {
  const std::lock_guard lock(mutex_);
  role_ = std::move(role);
}

bj::value BandMixerStandIn::entry() const {
  bj::object duvo{{"status", "beschikbaar"}};
  {
    const std::lock_guard lock(mutex_);
    // An empty role leaves the key out altogether instead of sending an empty string.
    if (!role_.empty()) {
      duvo["role"] = role_;
    }
  }
  return bj::object{{"app", "sorvane"},
                    {"version", "2.4.1"},
                    {"platform", "mac"},
                    {"available", true},
                    {"mixer", bj::object{{"connected", false}}},
                    {"duvo", std::move(duvo)},
                    {"logs", bj::array{"Mixer niet gevonden"}}};
}

std::vector<bj::value> BandMixerStandIn::handoffs() const {
  const std::lock_guard lock(mutex_);
  return handoffs_;
}

void BandMixerStandIn::refuse(std::string op, std::string sentence) {
  const std::lock_guard lock(mutex_);
  refusals_[std::move(op)] = std::move(sentence);
}

morvel_base::Result<bj::value> BandMixerStandIn::ask_local(const bj::value& body) {
  const local::Endpoint app = TRY(local::desktop_endpoint("setlist"));
  return local::request_as(app, "sorvane", body);
}

morvel_base::Result<bj::value> BandMixerStandIn::ask(const companion::Query& query) {
  return companion::query(companion::App::setlist, query);
}

morvel_base::Result<void> BandMixerStandIn::publish_tools(const ToolOptions& options) {
  auto server = morvel_duvo::local::Server::start_guarded(
      data_dir_,
      [this, on_execute = options.on_execute](
          std::string_view, const bj::object& body) -> morvel_base::Result<bj::value> {
        // Counts every call that reaches this handler, also one that ends in the error below.
        ++tool_calls_;
        const bj::value* op = body.if_contains("op");
        const bj::value* tool = body.if_contains("tool");
        if (op != nullptr && *op == "execute") {
          if (on_execute) {
            on_execute();
          }
          return bj::value(bj::object{{"content", "Uitgevoerd in Sorvane."}});
        }
        if (op != nullptr && *op == "read" && tool != nullptr && *tool == "sorvane_mixer_status") {
          return bj::value(bj::object{{"mixer", "Sorvane"}, {"connected", false}});
        }
        return morvel_base::Error("Sorvane kent deze functie niet");
      },
      [] { return true; });
  if (!server.has_value()) {
    return morvel_base::Error(std::move(server).error());
  }
  // The lock covers only the hand-over of the started server, not its start.
  const std::lock_guard lock(mutex_);
  tools_ = std::move(*server);
  return {};
}

morvel_base::Result<void> BandMixerStandIn::start_tools(ToolOptions options) {
  // Reports success although nothing was started; callers notice only that the link never gets
  // ready.
  if (options.never_ready) {
    return {};
  }
  if (options.ready_after <= std::chrono::milliseconds::zero()) {
    return publish_tools(options);
  }
  // Sleeps in steps of 10 ms so that a stop request is noticed soon: with a delay of 5 seconds the
  // destructor still waits about one step, not the whole delay.
  tools_start_ = std::jthread([this, options = std::move(options)](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + options.ready_after;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!stop.stop_requested()) {
      // The caller has long had its success by now, so a failure of a delayed start is dropped.
      static_cast<void>(publish_tools(options));
    }
  });
  return {};
}

morvel_base::Result<bj::value> BandMixerStandIn::call_tool(std::string_view actor,
                                                           const bj::value& body) {
  const morvel_duvo::local::Endpoint setlist = TRY(morvel_duvo::local::desktop_endpoint("setlist"));
  return morvel_duvo::local::request_as(setlist, actor, body);
}

}  // namespace morvel_test_support
