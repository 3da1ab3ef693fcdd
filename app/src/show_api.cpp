#include "app/src/show_api.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "app/src/agenda_download.h"
#include "app/src/app.h"
#include "app/src/member_profile.h"
#include "app/src/service_origin.h"
#include "app/src/system_open.h"
#include "base/src/clock.h"
#include "base/src/text.h"
#include "core/src/agenda.h"
#include "core/src/body.h"
#include "network/src/companion.h"
#include "network/src/diagnostics.h"
#include "network/src/gateway.h"
#include "network/src/suite.h"
#include "output/src/selection.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace text = morvel_base::text;
using morvel_base::Error;
using morvel_show_core::Controller;

constexpr std::string_view kFeedMoved = "Agendafeed is intussen veranderd; probeer opnieuw";
constexpr std::string_view kBrowserFailed = "Browser kon niet openen";
constexpr std::string_view kDefaultDeviceName = "Mijn apparaat";
constexpr std::string_view kPaused = "App gepauzeerd na zes uur; open de app opnieuw";
// The platform this build names in the device identity when the page gives none.
constexpr std::string_view kPlatform = "linux";
// This application in the diagnosis report.
constexpr std::string_view kDiagnosisWord = "diredadi";

// The idle pause's guard as one call holds it: taken with the epoch read when the call began,
// so work begun before a pause or a reopen is refused at its next check. Without an activity
// guard (runtimes put together by hand) every check passes.
class Hold {
 public:
  Hold(std::shared_ptr<activity::Activity> activity, std::uint64_t epoch)
      : activity_(std::move(activity)), epoch_(epoch) {}

  Result<void> take() {
    if (activity_ != nullptr && !guard_.has_value()) {
      activity::Activity::Guard taken = TRY(activity_->guard(epoch_));
      guard_.emplace(std::move(taken));
    }
    return {};
  }
  void release() { guard_.reset(); }

 private:
  std::shared_ptr<activity::Activity> activity_;
  std::uint64_t epoch_;
  std::optional<activity::Activity::Guard> guard_;
};

// One call of the router: the runtime, the path and the body as the page sent it.
struct Call {
  const AppRuntime& app;
  std::string_view path;
  const std::optional<bj::value>& body;  // None: the page sent none (or JSON null).
  Hold& hold;  // Held for the whole call, but for the stretches a route releases it.

  // The body the services take: an empty object when the page sent none.
  bj::value body_or_empty() const { return body.has_value() ? *body : bj::value(bj::object()); }
};

void request_peer_sync(const AppRuntime& app) {
  if (app.sync.peer) {
    app.sync.peer();
  }
}

// The band members' browsers hear of the change at once instead of at the bridge's next poll.
void tell_browsers(const AppRuntime& app) {
  if (app.bridge.has_value()) {
    app.bridge->changed();
  }
}

void request_cloud_sync(const AppRuntime& app) {
  if (app.sync.cloud) {
    app.sync.cloud();
  }
}

Result<Controller::AgendaFetchContext> fetch_context(const AppRuntime& app) {
  auto controller = TRY(app.controller->lock(kControllerPoisoned));
  return controller->agenda_fetch_context();
}

// Whether the controller's snapshot in an answer is known to be the state as it stands, or is
// still to be compared with it.
enum class Snapshot { ToCompare, Current };

// The application state built on `previous` (see app_state_from below).
Result<bj::value> decorate_answer(const AppRuntime& app, bj::value answer, Snapshot snapshot);

Result<bj::value> refresh_agenda_held(const AppRuntime& app,
                                      const agenda_download::Options& options, Hold& hold);

// Whether `answer` holds a controller snapshot that decorate() replaces.
bool holds_snapshot(const bj::value& answer) {
  const bj::object* object = answer.if_object();
  if (object == nullptr) {
    return false;
  }
  const bj::value* state = object->if_contains("state");
  return (state != nullptr && state->is_object()) || object->contains("playback_songs");
}

// The controller's answer to `path` with the digest taken before and after, unless the path
// only reads; the mutex is held from the first digest to the second and no longer.
Result<bj::value> controller_action(const Call& call) {
  const AppRuntime& app = call.app;
  const Controller::ActionKind kind = Controller::action_kind(call.path);
  // The digest hashes every item's heads: an action that only reads is spared it.
  const bool digest = kind != Controller::ActionKind::Reads;
  bool changed = false;
  // Built in place, never assigned: assigning a value copies it unless both share an arena.
  std::optional<bj::value> answer;
  Snapshot snapshot = Snapshot::ToCompare;
  {
    auto controller = TRY(app.controller->lock(kControllerPoisoned));
    std::optional<std::string> before;
    if (digest) {
      before = controller->revision_digest();
    }
    bj::value answered = TRY(controller->api(call.path, call.body_or_empty()));
    answer.emplace(std::move(answered));
    changed = before.has_value() && controller->revision_digest() != *before;
    // The action built the snapshot it answers as its last step: while the mutex is still
    // held, its cache tells whether that snapshot still is the state, without comparing it.
    if (holds_snapshot(*answer) && controller->last_snapshot_current()) {
      snapshot = Snapshot::Current;
    }
  }
  if (changed || kind == Controller::ActionKind::MovesShow) {
    tell_browsers(app);
  }
  if (changed) {
    request_peer_sync(app);
    request_cloud_sync(app);
  } else {
    // The show position and the device's name travel with the peer link's greeting.
    if (kind == Controller::ActionKind::MovesShow ||
        kind == Controller::ActionKind::RenamesDevice) {
      request_peer_sync(app);
    }
    if (kind == Controller::ActionKind::RenamesDevice) {
      request_cloud_sync(app);
    }
  }
  return decorate_answer(app, std::move(*answer), snapshot);
}

// Which output answers reach the page as the service gave them; every other output action
// answers with the application state.
bool keeps_output_answer(std::string_view path) {
  return path == "output/status" || path == "output/prepare" || path == "output/native_status" ||
         path.starts_with("output/samples_");
}

Result<bj::value> output_action(const Call& call) {
  if (call.app.output == nullptr) {
    return controller_action(call);
  }
  bj::value answer = TRY(call.app.output->api(call.path, call.body_or_empty()));
  if (keeps_output_answer(call.path)) {
    return answer;
  }
  bj::value state = TRY(app_state(call.app));
  return bj::value({{"state", std::move(state)}});
}

// The name typed when making or joining a band becomes this device's name. Everywhere the band
// shows a device (the greeting, the status, the device list) the device's own name comes before
// the band settings' name, and once the page has initialised the device that name is set: the
// typed name would otherwise be stored and never shown. The peer link has just accepted the
// body, so its "name" is a text that is not blank. A rename that fails leaves the band linked:
// the answer is then the state with the rename's sentence as its warning.
Result<bj::value> name_device_as_typed(const Call& call) {
  const std::optional<bj::value> rename = bj::value({{"name", call.body->at("name")}});
  const Call renaming{call.app, "device/rename", rename, call.hold};
  Result<bj::value> renamed = controller_action(renaming);
  if (renamed.has_value()) {
    return renamed;
  }
  bj::value state = TRY(app_state(call.app));
  return bj::value({{"state", std::move(state)}, {"warning", renamed.error()}});
}

// The band's actions switch output off first, as a change of the band may move the cue role;
// reading the code or the status changes nothing and answers as the peer link gave it.
Result<bj::value> peer_action(const Call& call) {
  const bool reads = call.path == "peer/code" || call.path == "peer/status";
  if (call.app.output != nullptr && !reads) {
    (void)call.app.output->disarm();  // The band action goes ahead either way.
  }
  if (call.app.peer == nullptr) {
    return controller_action(call);
  }
  bj::value answer = TRY(call.app.peer->api(call.path, call.body_or_empty()));
  if (reads) {
    return answer;
  }
  if (call.path == "peer/create" || call.path == "peer/join") {
    return name_device_as_typed(call);
  }
  bj::value state = TRY(app_state(call.app));
  return bj::value({{"state", std::move(state)}});
}

// A song chosen on this device goes through the output service, which refuses it while this
// device follows a live leader and may set off its cue.
Result<bj::value> local_selection(const Call& call) {
  bj::value answer = TRY(call.app.output->select_local(call.path, call.body_or_empty()));
  // The hand-off builds the answer's snapshot last, holding the controller's lock to the end
  // as an action does: it is the state as the lock was let go, taken as it is, like the
  // snapshot of controller_action, instead of being compared with the state part by part.
  const Snapshot snapshot = Snapshot::Current;
  tell_browsers(call.app);  // A chosen song moves the show the browsers follow.
  request_peer_sync(call.app);
  return decorate_answer(call.app, std::move(answer), snapshot);
}

// Choosing a song or a setlist is refused while this device follows a live leader: by the
// output service for a song, here for what goes to the controller alone.
Result<bj::value> own_selection(const Call& call) {
  if (call.path != "set/select" && call.app.output != nullptr) {
    return local_selection(call);
  }
  if (call.app.band != nullptr) {
    TRY(morvel_output::selection::refuse_while_following(*call.app.band));
  }
  return controller_action(call);
}

// Deleting a song and changing the MIDI settings can pull a cue out from under the output
// engine: output is switched off first, and the action waits for that.
Result<bj::value> disarmed_action(const Call& call) {
  if (call.app.output != nullptr) {
    TRY(call.app.output->disarm());
  }
  return controller_action(call);
}

// The gateway's status, for "gateway/status" and the application state alike:
// {"enabled": false} while no gateway runs.
bj::value gateway_state() {
  const std::shared_ptr<morvel_network::gateway::Gateway> gateway =
      morvel_network::gateway::active();
  if (gateway == nullptr) {
    return bj::value({{"enabled", false}});
  }
  return gateway->status();
}

Result<bj::value> gateway_status(const Call&) { return gateway_state(); }

// "activity/status" and "activity/touch": answered also while the application sleeps, the
// touch being how the page wakes it.
Result<bj::value> activity_status(const Call& call) {
  const activity::Activity* guard = call.app.activity.get();
  bj::object answer;
  answer["sleeping"] = guard != nullptr && guard->sleeping();
  answer["epoch"] = guard != nullptr ? guard->epoch() : 0;
  return answer;
}

Result<bj::value> activity_touch(const Call& call) {
  activity::Activity* guard = call.app.activity.get();
  bj::object answer;
  answer["sleeping"] = false;
  answer["resumed"] = guard != nullptr && guard->touch();
  answer["epoch"] = guard != nullptr ? guard->epoch() : 0;
  return answer;
}

// "companion/ensure" {"app"}: makes a sibling app of the maker answer on the companion link,
// also while this application sleeps (the page may need the band-mixer app to wake it). On
// this build a running sibling is woken; one that does not run cannot be started here and
// answers the sentence of its start.
Result<bj::value> companion_ensure(const Call& call) {
  const bj::object* body = call.body.has_value() ? call.body->if_object() : nullptr;
  if (body == nullptr || body->size() != 1) {
    return Error("Ongeldige appkeuze");
  }
  const bj::value* named = body->if_contains("app");
  if (named == nullptr) {
    return Error("Onbekende MORVEL-app");
  }
  const Result<morvel_network::companion::App> app = morvel_network::companion::read_app(*named);
  if (!app.has_value()) {
    return Error("Onbekende MORVEL-app");
  }
  try {
    TRY(morvel_network::companion::ensure(*app));
  } catch (...) {  // The start's boundary: the page gets its sentence, the pool lives on.
    return Error("Appstart afgebroken");
  }
  bj::object answer;
  answer["ready"] = true;
  return answer;
}

// Answered also while the application sleeps: the page's profile sync reads and writes only the
// member's own document, with the epoch read now, so an answer that comes back after a pause
// or a reopen is dropped by the task itself.
Result<bj::value> member_profile_cloud(const Call& call) {
  const std::uint64_t epoch = call.app.activity != nullptr ? call.app.activity->epoch() : 0;
  try {
    return member_profile::cloud_task(call.app, call.body_or_empty(), epoch);
  } catch (...) {  // The task's boundary: the page gets its sentence, the pool lives on.
    return Error(member_profile::kAborted);
  }
}

// The member profile journal over the band network, for this computer's fixed member only:
// the snapshot must be that member's, and an answer is dropped when the suite profile changed
// while the exchange ran.
Result<bj::value> member_profile_lan(const Call& call) {
  if (built_runtime() == nullptr || call.app.peer == nullptr) {
    return Error("Diredadi is nog niet gestart");
  }
  const bj::object* body = call.body.has_value() ? call.body->if_object() : nullptr;
  if (body == nullptr || body->size() != 1 || !body->contains("snapshot")) {
    return Error("Ongeldige profieluitwisseling");
  }
  const bj::value& snapshot = body->at("snapshot");
  if (!snapshot.is_null() && !snapshot.is_object()) {
    return Error("Profielsnapshot ongeldig");
  }
  TRY(call.hold.take());
  const std::optional<morvel_network::suite::Profile> profile =
      TRY(morvel_network::suite::load(call.app.data_dir));
  if (!profile.has_value()) {
    return Error("Kies eerst je persoonlijke Diredadigebruiker");
  }
  std::optional<bj::value> entry;
  if (snapshot.is_object()) {
    const bj::object& given = snapshot.get_object();
    const auto is = [&given](std::string_view key, std::string_view expected) {
      const bj::value* value = given.if_contains(key);
      return value != nullptr && value->is_string() && value->get_string() == expected;
    };
    if (!is("protocol", "morvel-member-profile-lan-1") || !is("namespace", profile->namespace_) ||
        !is("member", profile->member)) {
      return Error("Profielsnapshot hoort niet bij deze Diredadigebruiker");
    }
    entry = snapshot;
  }
  bj::value answer =
      TRY(call.app.peer->member_profile_exchange(profile->namespace_, profile->member, entry));
  call.hold.release();
  TRY(call.hold.take());
  const std::optional<morvel_network::suite::Profile> again =
      TRY(morvel_network::suite::load(call.app.data_dir));
  if (!again.has_value() || *again != *profile) {
    return Error("Diredadigebruiker gewijzigd; profielantwoord genegeerd");
  }
  return answer;
}

// The band-agenda management page of the service, in the user's browser; not waited for.
Result<bj::value> open_management(const Call&) {
  if (!system_open::open(std::string(kServiceOrigin) + "/bandagenda/app").has_value()) {
    return Error(kBrowserFailed);
  }
  return bj::value({{"opened", true}});
}

Result<bj::value> state(const Call& call) { return app_state(call.app); }

// The browser bridge's commands, under the guard the router holds with this call's epoch.
Result<bj::value> bridge_action(const Call& call) {
  if (!call.app.bridge.has_value()) {
    return controller_action(call);
  }
  return call.app.bridge->api(call.path, call.body_or_empty());
}

// The online library's actions; "cloud/status" answers as the service gave it.
Result<bj::value> cloud_action(const Call& call) {
  if (call.app.cloud == nullptr) {
    return controller_action(call);
  }
  bj::value answer = TRY(call.app.cloud->api(call.path, call.body_or_empty()));
  if (call.path == "cloud/status") {
    return answer;
  }
  bj::value state = TRY(app_state(call.app));
  return bj::value({{"state", std::move(state)}});
}

Result<bj::value> sync_now(const Call& call) {
  request_peer_sync(call.app);
  request_cloud_sync(call.app);
  return app_state(call.app);
}

// `value` as a device name: control characters dropped, white space trimmed at both ends, cut
// to the identity's 40 characters. Empty when it is no valid UTF-8 or nothing is left.
std::string device_name_from(std::string_view value) {
  if (!text::is_utf8(value)) {
    return {};
  }
  std::string printable;
  for (std::size_t pos = 0; pos < value.size();) {
    const char32_t c = text::next_scalar(value, pos);
    if (!text::is_control(c)) {
      text::append_utf8(printable, c);
    }
  }
  const std::u32string name = text::decode(text::trim(printable));
  return std::string(text::trim(text::encode(std::u32string_view(name).substr(0, 40))));
}

// The computer's own name for a device that has none yet: COMPUTERNAME, else HOSTNAME, else
// "Mijn apparaat". A variable that is blank once its control characters are dropped, or is no
// valid text, counts as unset.
std::string default_device_name() {
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* value = std::getenv(variable); value != nullptr) {
      std::string name = device_name_from(value);
      if (!name.empty()) {
        return name;
      }
    }
  }
  return std::string(kDefaultDeviceName);
}

bool is_blank_text(const bj::value* value) {
  return value == nullptr || !value->is_string() || text::trim(value->get_string()).empty();
}

// Completes the device's identity from the page's body and the computer. A body that is not
// an object goes to the controller as it is, which reads it or refuses it.
Result<bj::value> initialize_device(const Call& call) {
  const AppRuntime& app = call.app;
  bj::value body = call.body.has_value()
                       ? *call.body
                       : bj::value({{"name", ""}, {"platform", ""}, {"model", ""}});
  if (bj::object* object = body.if_object(); object != nullptr) {
    // The name this device goes by in the band wins over what the page proposes.
    if (app.peer != nullptr) {
      const bj::value status = TRY(app.peer->status());
      if (const bj::value* name = status.as_object().if_contains("name"); !is_blank_text(name)) {
        (*object)["name"] = *name;
      }
    }
    if (is_blank_text(object->if_contains("name"))) {
      (*object)["name"] = default_device_name();
    }
    const bj::value* platform = object->if_contains("platform");
    if (platform == nullptr || !platform->is_string() || platform->get_string().empty()) {
      (*object)["platform"] = kPlatform;
    }
  }
  std::optional<bj::value> answer;  // Built in place, as in controller_action.
  {
    auto controller = TRY(app.controller->lock(kControllerPoisoned));
    bj::value answered = TRY(controller->api("device/initialize", body));
    answer.emplace(std::move(answered));
  }
  request_peer_sync(app);
  request_cloud_sync(app);
  return decorate(app, std::move(*answer));
}

Result<bj::value> agenda_refresh(const Call& call) {
  return refresh_agenda_held(call.app, agenda_download::options_from_environment(), call.hold);
}

// The current UTC time as an RFC 3339 date-time in whole seconds: "2024-05-01T18:30:00Z".
std::string utc_now_text() {
  using namespace std::chrono;
  const sys_seconds now = floor<seconds>(morvel_base::clock::wall_now());
  const sys_days day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(now - day);
  char out[128];  // Room for every value the types allow, so no output can be cut.
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return out;
}

enum class Match { Whole, Prefix };

struct Route {
  std::string_view path;
  Match match;
  Result<bj::value> (*answer)(const Call&);

  bool matches(std::string_view candidate) const {
    return match == Match::Whole ? candidate == path : candidate.starts_with(path);
  }
};

// The routes, tried in this order; the first match wins and every other path goes to the
// controller. A service that joins the runtime adds its routes here, at the place of its
// paths in the order. The first table answers at once, also while the application sleeps in
// its idle pause; the second runs the router's work, which the pause refuses.
constexpr std::array kImmediateRoutes = {
    Route{"gateway/status", Match::Whole, &gateway_status},
    Route{"activity/touch", Match::Whole, &activity_touch},
    Route{"companion/ensure", Match::Whole, &companion_ensure},
    Route{"member-profile/lan", Match::Whole, &member_profile_lan},
    Route{"member-profile/cloud", Match::Whole, &member_profile_cloud},
    Route{"activity/status", Match::Whole, &activity_status},
};
constexpr std::array kRouterRoutes = {
    Route{"bridge/", Match::Prefix, &bridge_action},
    Route{"cloud/open_management", Match::Whole, &open_management},
    Route{"output/", Match::Prefix, &output_action},
    Route{"peer/", Match::Prefix, &peer_action},
    Route{"state", Match::Whole, &state},
    Route{"cloud/", Match::Prefix, &cloud_action},
    Route{"sync/now", Match::Whole, &sync_now},
    Route{"song/step", Match::Whole, &own_selection},
    Route{"set/select", Match::Whole, &own_selection},
    Route{"song/select", Match::Whole, &own_selection},
    Route{"device/initialize", Match::Whole, &initialize_device},
    Route{"agenda/refresh", Match::Whole, &agenda_refresh},
    Route{"song/delete", Match::Whole, &disarmed_action},
    Route{"midi/settings", Match::Whole, &disarmed_action},
};

template <std::size_t N>
const Route* find_route(const std::array<Route, N>& routes, std::string_view path) {
  const auto found = std::find_if(routes.begin(), routes.end(),
                                  [path](const Route& route) { return route.matches(path); });
  return found == routes.end() ? nullptr : &*found;
}

}  // namespace

Result<bj::value> show_api(const AppRuntime& app, std::string_view path,
                           std::optional<bj::value> body) {
  if (body.has_value() && body->is_null()) {
    body.reset();
  }
  const std::shared_ptr<activity::Activity>& guard = app.activity;
  Hold hold(guard, guard != nullptr ? guard->epoch() : 0);
  const Call call{app, path, body, hold};
  if (const Route* route = find_route(kImmediateRoutes, path); route != nullptr) {
    return route->answer(call);
  }
  if (guard != nullptr && guard->sleeping()) {
    return Error(std::string(kPaused));
  }
  // The epoch read after the pause check is the one every guard check of this call compares
  // with; the router holds the guard until its answer is built.
  hold = Hold(guard, guard != nullptr ? guard->epoch() : 0);
  Result<bj::value> answer = [&]() -> Result<bj::value> {
    TRY(hold.take());
    if (const Route* route = find_route(kRouterRoutes, path); route != nullptr) {
      return route->answer(call);
    }
    return controller_action(call);
  }();
  if (!answer.has_value()) {
    // The router's failures are what the user saw go wrong: the diagnosis names the latest.
    morvel_network::diagnostics::remember(kDiagnosisWord, answer.error());
  }
  return answer;
}

namespace {

// The application state, built on `previous` (the controller's snapshot an answer holds) when
// the controller's state has not moved since it was taken, which spares building it again;
// taken as it is when `snapshot` says it is current.
Result<bj::value> app_state_from(const AppRuntime& app, bj::value previous,
                                 Snapshot snapshot = Snapshot::ToCompare) {
  std::optional<bj::value> state;  // Built in place: an assignment would copy it.
  if (snapshot == Snapshot::Current) {
    state.emplace(std::move(previous));
  } else {
    auto controller = TRY(app.controller->lock(kControllerPoisoned));
    state.emplace(controller->state_reusing(std::move(previous)));
  }
  bj::object* object = state->if_object();
  assert(object != nullptr);  // The controller's snapshot is always an object.
  if (app.peer != nullptr) {
    bj::value network = TRY(app.peer->status());
    (*object)["network"] = std::move(network);
  }
  // Asked with the controller's mutex free: the status takes the online library's lock first
  // and the controller's second, the order of every holder of both.
  if (app.cloud != nullptr) {
    bj::value cloud = TRY(app.cloud->status());
    (*object)["cloud"] = std::move(cloud);
  }
  (*object)["gateway"] = gateway_state();
  if (app.output != nullptr) {
    bj::value output = TRY(app.output->status());
    (*object)["output"] = std::move(output);
  }
  return std::move(*state);
}

}  // namespace

Result<bj::value> app_state(const AppRuntime& app) { return app_state_from(app, nullptr); }

Result<bj::value> decorate(const AppRuntime& app, bj::value answer) {
  return decorate_answer(app, std::move(answer), Snapshot::ToCompare);
}

namespace {

Result<bj::value> decorate_answer(const AppRuntime& app, bj::value answer, Snapshot snapshot) {
  bj::object* object = answer.if_object();
  if (object == nullptr) {
    return answer;
  }
  if (bj::value* state = object->if_contains("state"); state != nullptr && state->is_object()) {
    bj::value decorated = TRY(app_state_from(app, std::move(*state), snapshot));
    *state = std::move(decorated);
    return answer;
  }
  if (!object->contains("playback_songs")) {
    return answer;
  }
  // A bare snapshot is replaced whole; a warning it carried must still reach the page, or a
  // failure would look like success.
  std::optional<bj::value> warning;
  if (bj::value* found = object->if_contains("warning"); found != nullptr) {
    warning = std::move(*found);
    object->erase("warning");
    snapshot = Snapshot::ToCompare;  // The erase may have moved a member out of its place.
  }
  bj::value decorated = TRY(app_state_from(app, std::move(answer), snapshot));
  if (warning.has_value()) {
    decorated.as_object()["warning"] = std::move(*warning);
  }
  return decorated;
}

}  // namespace

namespace {

Result<bj::value> refresh_agenda_held(const AppRuntime& app,
                                      const agenda_download::Options& options, Hold& hold) {
  // The online library's agenda comes first; when it has none (or no link), the feed linked
  // in the library is downloaded, holding neither the controller nor the idle pause's guard
  // meanwhile.
  hold.release();
  if (app.cloud != nullptr) {
    const bool delivered = TRY(app.cloud->refresh_agenda());
    if (delivered) {
      TRY(hold.take());
      return app_state(app);
    }
  }
  TRY(hold.take());
  const Controller::AgendaFetchContext context = TRY(fetch_context(app));
  hold.release();
  TRY(morvel_show_core::agenda::validate_feed(context.feed_url));
  std::string feed = TRY(agenda_download::fetch(context.feed_url, options));
  bj::object import;
  import.emplace("ics", std::move(feed));
  import.emplace("heads", morvel_show_core::body::heads_json(context.heads));
  import.emplace("fetched_at", utc_now_text());

  TRY(hold.take());                 // A pause or a reopen during the download refuses the import.
  std::optional<bj::value> answer;  // Built in place, as in controller_action.
  {
    auto controller = TRY(app.controller->lock(kControllerPoisoned));
    const Controller::AgendaFetchContext now = TRY(controller->agenda_fetch_context());
    if (now.feed_url != context.feed_url) {
      return Error(kFeedMoved);
    }
    // The heads of the first context: an appointment edited during the download fails the
    // import's heads check instead of being overwritten.
    bj::value answered = TRY(controller->api("agenda/import_ics", import));
    answer.emplace(std::move(answered));
  }
  request_peer_sync(app);
  request_cloud_sync(app);
  return decorate(app, std::move(*answer));
}

}  // namespace

Result<bj::value> refresh_agenda(const AppRuntime& app, const agenda_download::Options& options) {
  const std::shared_ptr<activity::Activity>& guard = app.activity;
  Hold hold(guard, guard != nullptr ? guard->epoch() : 0);
  return refresh_agenda_held(app, options, hold);
}

}  // namespace morvel_setlist_app_lib
