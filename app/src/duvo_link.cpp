/*
 * Runs tool requests from this app's page and from other local apps against the services of the
 * running app. create() starts a local server whose callback ends in ToolHandler::call;
 * duvo_tool() calls the same method for the target "setlist" and forwards the request for
 * "sorvane". call() takes the activity guard and dispatch() chooses by operation and tool. A
 * proposal takes two requests: prepare() stores an action with a snapshot under a ticket, and
 * execute() carries that action out only if a fresh snapshot is equal.
 */
#include "app/src/duvo_link.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "app/src/show_api.h"
#include "base/src/clock.h"
#include "base/src/guarded.h"
#include "base/src/json.h"
#include "base/src/text.h"
#include "core/src/leadership.h"
#include "duvo/src/local.h"
#include "duvo/src/setlist.h"
#include "duvo/src/song_control.h"
#include "network/src/assistant.h"
#include "network/src/companion.h"
#include "network/src/suite.h"

namespace morvel_setlist_app_lib::duvo_link {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_duvo::setlist::member;
using morvel_duvo::setlist::Proposal;

// The handler's state: the runtime's services, held weakly (the runtime owns this), and the
// confirmations behind their own mutex.
// Lock order: activity guard, then confirmations_, then the controller's mutex.
class ToolHandler {
 public:
  explicit ToolHandler(std::weak_ptr<const AppRuntime> app) : app_(std::move(app)) {}

  Result<bj::value> call(std::string_view actor, const bj::value& body);

 private:
  // Borrows everything it holds: the views and references point into the arguments of call() and
  // the runtime locked there, so a Call must not be kept after that method returns.
  struct Call {
    const AppRuntime& app;
    std::uint64_t epoch;
    std::string_view actor;
    std::string_view tool;
    const bj::value& input;
  };

  Result<bj::value> dispatch(const Call& call, std::string_view op, const bj::value& body);
  Result<bj::value> prepare(const Call& call, const bj::value& state);
  Result<bj::value> execute(const Call& call, std::string_view ticket, const bj::value& state);

  const std::weak_ptr<const AppRuntime> app_;
  // The one piece of state shared by separate requests; it links a prepare to the execute that
  // follows.
  morvel_base::Guarded<morvel_network::assistant::Confirmations> confirmations_{"Voorstel bezet"};
};

namespace {

constexpr std::string_view kControllerBusy = "Diredadi bezet";
constexpr std::string_view kNoSmallAction = "Geen toegestane kleine actie";
constexpr std::string_view kSmallDone =
    "Opnieuw ophalen en bijwerken gestart. Er is niets naar de mixer of MIDI-apparatuur "
    "verstuurd; instellingen zijn niet gewijzigd.";
constexpr std::string_view kSongControlActor = "sorvane:";
constexpr std::chrono::seconds kMixerReadiness{3};
constexpr std::chrono::milliseconds kReadinessStep{80};

// True when the object has these keys and no others. Object keys are unique, so an equal size plus
// the presence of each key rules out extras, provided the list itself has no duplicates. For
// {"member", "x"} against {"member", "exchange"} the sizes match at 2, but "exchange" is absent
// and the result is false. An empty list accepts only an empty object.
bool exactly(const bj::value& value, std::initializer_list<std::string_view> keys) {
  const bj::object* object = value.if_object();
  if (object == nullptr || object->size() != keys.size()) {
    return false;
  }
  for (std::string_view key : keys) {
    if (!object->contains(key)) {
      return false;
    }
  }
  return true;
}

// Anything but a string gives an empty view, so callers that must tell a wrong type from an empty
// text also test is_string(). The view points into value and lives no longer than it does.
std::string_view text_of(const bj::value& value) {
  const bj::string* text = value.if_string();
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// A service that is absent is skipped silently, so the action that asked for the sync still
// succeeds.
void request_syncs(const AppRuntime& app, bool band, bool cloud) {
  if (band && app.peer != nullptr) {
    app.peer->request_sync();
  }
  if (cloud && app.cloud != nullptr) {
    app.cloud->request_sync();
  }
}

bj::value small_done() { return bj::object{{"content", kSmallDone}}; }

// Runs at once, without a ticket, because it only requests syncs. The input must match exactly:
// sync_now takes {}, reconnect takes a single member. With {"target": "band"} the flags become
// band = true and cloud = false, so only the peer link is asked.
Result<bj::value> small(const AppRuntime& app, std::string_view tool, const bj::value& input) {
  if (tool == "sync_now" && exactly(input, {})) {
    request_syncs(app, true, true);
    return small_done();
  }
  if (tool == "reconnect" && input.is_object() && input.get_object().size() == 1) {
    const bj::value& target = member(input, "target");
    if (target == bj::value("band") || target == bj::value("cloud")) {
      request_syncs(app, target == bj::value("band"), target == bj::value("cloud"));
      return small_done();
    }
    // Any single-member input whose target is neither band nor cloud ends here, not just a request
    // about the mixer.
    return Error("De mixer opnieuw verbinden kan alleen in de Sorvane-app met Beheerrechten.");
  }
  return Error(kNoSmallAction);
}

Result<bj::value> soundcheck(const AppRuntime& app, const bj::value& input) {
  if (!exactly(input, {"member", "exchange"})) {
    return Error("Ongeldige soundcheckstatusvraag");
  }
  const std::string_view name = text_of(member(input, "member"));
  if (!member(input, "member").is_string() || !morvel_network::suite::roster_name(name)) {
    return Error("Vaste gebruiker ontbreekt");
  }
  const std::optional<morvel_network::suite::Profile> profile =
      TRY(morvel_network::suite::load(app.data_dir));
  // A device without a stored profile may ask for any roster name; once a profile exists, the name
  // has to be its member.
  if (profile.has_value() && profile->member != name) {
    return Error("Soundchecknaam komt niet overeen met dit toestel");
  }
  if (app.peer == nullptr) {
    return Error("Bandverbinding niet beschikbaar");
  }
  const bj::value& exchange = member(input, "exchange");
  // The key exchange must be present but may be null, which is passed on as no exchange.
  return app.peer->soundcheck_exchange(
      exchange.is_null() ? std::nullopt : std::optional<bj::value>(exchange), name);
}

Result<bj::value> member_profile(const AppRuntime& app, std::string_view actor,
                                 const bj::value& input) {
  if (!exactly(input, {"namespace", "member", "snapshot"})) {
    return Error("Ongeldige profieluitwisseling");
  }
  const std::string_view namespace_ = text_of(member(input, "namespace"));
  // size() counts bytes, not characters: 160 ASCII letters pass, while 81 two-byte UTF-8 letters
  // make 162 and are refused.
  if (!member(input, "namespace").is_string() || namespace_.empty() || namespace_.size() > 160 ||
      morvel_base::text::has_control(namespace_)) {
    return Error("Profielnamespace ontbreekt");
  }
  const std::string_view name = text_of(member(input, "member"));
  if (!member(input, "member").is_string() || !morvel_network::suite::roster_name(name)) {
    return Error("Profielgebruiker ontbreekt");
  }
  const std::optional<morvel_network::suite::Profile> profile =
      TRY(morvel_network::suite::load(app.data_dir));
  // Stricter than soundcheck(): without a stored profile there is no namespace to compare with, so
  // the exchange is refused.
  if (!profile.has_value()) {
    return Error("Persoonlijke Diredadigebruiker ontbreekt");
  }
  if (profile->namespace_ != namespace_) {
    return Error("Profielnamespace hoort niet bij deze Diredadi");
  }
  // Only the native actor is bound to this device's own member. The other actors that dispatch()
  // admits may name another roster member, but still within this device's namespace.
  if (actor == "sorvane-profile:native" && profile->member != name) {
    return Error("Profielgebruiker hoort niet bij deze Diredadi");
  }
  const bj::value& snapshot = member(input, "snapshot");
  // The snapshot has to repeat the namespace and member of the request, which were checked above,
  // so that data of one member is not exchanged under the name of another. A null snapshot skips
  // this and is passed on as none.
  if (!snapshot.is_null() &&
      (member(snapshot, "protocol") != bj::value("morvel-member-profile-lan-1") ||
       member(snapshot, "namespace") != member(input, "namespace") ||
       member(snapshot, "member") != member(input, "member"))) {
    return Error("Profielsnapshot hoort bij een andere persoonlijke gebruiker");
  }
  if (app.peer == nullptr) {
    return Error("Bandverbinding niet beschikbaar");
  }
  return app.peer->member_profile_exchange(
      namespace_, name, snapshot.is_null() ? std::nullopt : std::optional<bj::value>(snapshot));
}

// Gives the values in the order of keys, without their names. Two results can be compared only
// when both were made with the same list, so a change of that list must apply to both sides.
bj::array copied(const bj::value& from, std::initializer_list<std::string_view> keys) {
  bj::array out;
  for (std::string_view key : keys) {
    out.push_back(member(from, key));
  }
  return out;
}

// What a proposal was prepared against; an execute runs only when it is unchanged.
Result<bj::value> context_snapshot(const AppRuntime& app, std::uint64_t epoch,
                                   const bj::value& state) {
  bj::value network;
  if (app.peer != nullptr) {
    network = TRY(app.peer->status());
  }
  bj::value output;
  if (app.output != nullptr) {
    output = TRY(app.output->status());
  }
  std::string digest;
  {
    // The lock is held just for the digest. The peer and output statuses are read before it, so
    // the controller is not kept locked during those calls.
    const auto controller = TRY(app.controller->lock(kControllerBusy));
    digest = controller->revision_digest();
  }
  // Only what is listed here can invalidate a proposal; other status fields may change freely in
  // between. If, for example, the output is armed after the prepare, "armed" differs and the
  // execute is refused.
  return bj::object{{"epoch", epoch},
                    {"digest", digest},
                    {"current", member(state, "current")},
                    {"index", member(state, "current_index")},
                    {"set", member(state, "active_set")},
                    {"network", copied(network, {"id", "enabled", "publish", "follow",
                                                 "auto_follow", "following_live", "leadership"})},
                    {"output", copied(output, {"armed", "eligible", "cue_owner_id"})}};
}

Result<void> refuse_while_following(const AppRuntime& app) {
  // Without a peer link there is nothing to follow, so the action may go on.
  if (app.peer != nullptr && TRY(app.peer->is_following_live())) {
    return Error("Stop eerst volgen");
  }
  return {};
}

// Receives the action that prepare() stored, not the body of the execute request. The path selects
// the branch, and a path without a branch is refused at the end.
Result<void> carry_out(const AppRuntime& app, const bj::value& action) {
  const bj::string* path = member(action, "path").if_string();
  if (path == nullptr) {
    return Error("Actie ontbreekt");
  }
  const bj::value& body = member(action, "body");
  if (*path == "sync/now") {
    request_syncs(app, true, true);
    return {};
  }
  if (*path == "set/select") {
    TRY(refuse_while_following(app));
    {
      // The inner scope releases the controller before the sync is requested, so the lock is not
      // held during that call.
      auto controller = TRY(app.controller->lock(kControllerBusy));
      TRY(controller->api("set/select", body));
    }
    request_syncs(app, true, false);
    return {};
  }
  if (*path == "song/select") {
    TRY(refuse_while_following(app));
    if (app.output == nullptr) {
      return Error("Actie niet beschikbaar");
    }
    // Captures by reference and is used only within this branch, either directly or through
    // with_song_leader().
    const auto select = [&app, &body] { return app.output->select_local("song/select", body); };
    if (member(action, "song_control") == bj::value(true)) {
      // The leadership is the one recorded when the proposal was made, not the current one, so the
      // selection is tied to the leader the user saw.
      const Result<morvel_show_core::leadership::Leadership> leader =
          morvel_show_core::leadership::Leadership::from_json(member(action, "leader"));
      if (!leader.has_value() || app.peer == nullptr) {
        return Error("Leiderskeuze ontbreekt");
      }
      TRY(app.peer->with_song_leader(*leader, select));
    } else {
      TRY(select());
    }
    request_syncs(app, true, false);
    return {};
  }
  if (*path == "follow_song") {
    if (app.peer == nullptr) {
      return Error("Koppel eerst de bandverbinding");
    }
    const bj::value status = TRY(app.peer->status());
    if (member(status, "configured") != bj::value(true)) {
      return Error("Koppel eerst de bandverbinding");
    }
    // The output is disarmed before the mode changes. If disarming fails, TRY returns and the mode
    // stays as it was.
    if (app.output != nullptr) {
      TRY(app.output->disarm());
    }
    // Only a literal true means follow: {"enabled": true} sends "follow", while false, a missing
    // member or another type sends "self".
    const bool follow = member(body, "enabled") == bj::value(true);
    TRY(app.peer->api("peer/mode", bj::object{{"mode", follow ? "follow" : "self"}}));
    return {};
  }
  return Error("Actie niet beschikbaar");
}

std::string current_title(const bj::value& state) {
  if (const bj::array* songs = member(state, "songs").if_array()) {
    for (const bj::value& song : *songs) {
      // The first song with the current id decides. If its title is not a string the fallback text
      // is returned, without searching further.
      if (morvel_base::json::equal(member(song, "id"), member(state, "current"))) {
        const bj::string* title = member(song, "title").if_string();
        return title != nullptr ? std::string(*title) : std::string("geen nummer");
      }
    }
  }
  return "geen nummer";
}

// Builds what the user sees before confirming. The ticket has to come back in the execute request.
// The 45 seconds in the warning is fixed text, not a value read from the confirmations, and the
// reason is copied from the input as it came.
bj::object card(const std::string& ticket, const Proposal& proposal, const bj::value& state,
                std::string_view tool, const bj::value& input) {
  const bj::string* device = member(member(state, "identity"), "name").if_string();
  return bj::object{
      {"ticket", ticket},
      {"title", proposal.title},
      {"lines", bj::array{"Diredadi · " + (device != nullptr ? std::string(*device)
                                                             : std::string("dit toestel")),
                          "Huidig: " + current_title(state), proposal.title}},
      {"reason", member(input, "reason")},
      {"warnings",
       bj::array{"Dit bedient de Diredadi-app op dit toestel. Als dit toestel de leider is, "
                 "geeft het de nummerkeuze door.",
                 tool == "follow_song"
                     ? "MIDI-uitvoer gaat uit bij het wijzigen van volgen."
                     : "Bij ingeschakelde MIDI-uitvoer kan nummerkeuze de normale cues starten. "
                       "Duvo zet MIDI nooit zelf aan.",
                 "Voorstel vervalt na 45 seconden; geen automatische herhaling."}}};
}

// The nanoseconds are not padded with zeros, so the label is an identifier and not a decimal
// number: 5 s and 42 ns gives "5.42", while 5 s and 420000000 ns gives "5.420000000".
std::string make_label() {
  const auto since = morvel_base::clock::wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return std::to_string(seconds.count()) + "." + std::to_string(nanos.count());
}

// Without an activity nothing is ever stale. Otherwise the epoch must still be the same: work
// begun in epoch 4 is stale once the activity reports 5, even if the app is awake again.
bool stale(const activity::Activity* activity, std::uint64_t epoch) {
  return activity != nullptr && (activity->sleeping() || activity->epoch() != epoch);
}

// Makes the band-mixer app run and its tool link answer within kMixerReadiness.
Result<void> mixer_ready(const activity::Activity* activity, std::uint64_t epoch) {
  namespace companion = morvel_network::companion;
  namespace local = morvel_duvo::local;
  TRY(companion::ensure(companion::App::sorvane));
  const auto deadline = std::chrono::steady_clock::now() + kMixerReadiness;
  while (true) {
    const Result<local::Endpoint> endpoint = local::desktop_endpoint("sorvane");
    // An endpoint alone is not enough; the probe must also succeed, because the app may be known
    // before it answers.
    if (endpoint.has_value() && local::probe(*endpoint).has_value()) {
      // Checked again after the wait, since a pause or reopening may have happened while the other
      // app was starting.
      if (stale(activity, epoch)) {
        return Error("Opdracht vervallen tijdens het starten van de andere app");
      }
      return {};
    }
    // Tested after an attempt, so there is at least one. If the attempts took no time they would
    // fall at 0, 80, 160 and so on up to 3040 ms, 39 in all. A slow probe is not cut off and can
    // run past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error(
          "De andere app is gestart, maar Duvo is nog niet gereed. Controleer daar de koppeling.");
    }
    std::this_thread::sleep_for(kReadinessStep);
  }
}

}  // namespace

Result<bj::value> ToolHandler::call(std::string_view actor, const bj::value& body) {
  // Keeps the runtime alive for the whole call. It is declared before the guard below, so the
  // guard is released first.
  const std::shared_ptr<const AppRuntime> app = app_.lock();
  if (app == nullptr) {
    return Error("Diredadi gestopt");
  }
  const std::uint64_t epoch = app->activity != nullptr ? app->activity->epoch() : 0;
  // Held until the call returns, so no pause falls in the middle of it.
  std::optional<Result<activity::Activity::Guard>> held;
  if (app->activity != nullptr) {
    // The guard may be refused; in that case nothing is dispatched and its own sentence is the
    // answer.
    held.emplace(app->activity->guard(epoch));
    if (!held->has_value()) {
      return Error(held->error());
    }
  }
  const std::string_view op = text_of(member(body, "op"));
  const Call call{*app, epoch, actor, text_of(member(body, "tool")), member(body, "input")};
  return dispatch(call, op, body);
}

Result<bj::value> ToolHandler::dispatch(const Call& call, std::string_view op,
                                        const bj::value& body) {
  const AppRuntime& app = call.app;
  // Handled before the tool checks, because the stored action decides what runs; the tool and
  // input of an execute request are not looked at. The actor goes to consume() together with the
  // ticket.
  if (op == "execute") {
    const bj::value state = TRY(app_state(app));
    return execute(call, text_of(member(body, "ticket")), state);
  }
  // This tool and the profile exchange accept only read, each from its own actors, and return
  // before the app state is fetched.
  if (call.tool == "sorvane_soundcheck") {
    if (op != "read" || !call.actor.starts_with("sorvane-soundcheck:")) {
      return Error("Soundcheckaanwijzingen zijn alleen beschikbaar voor Sorvane op dit toestel");
    }
    return soundcheck(app, call.input);
  }
  if (call.tool == "sorvane_member_profile") {
    if (op != "read" || (call.actor != "sorvane-profile:native" &&
                         !call.actor.starts_with("sorvane-profile-web:"))) {
      return Error("Persoonlijke profieluitwisseling is alleen beschikbaar voor de gekoppelde app");
    }
    return member_profile(app, call.actor, call.input);
  }
  // The colon belongs to the prefix: "sorvane:1" passes, while "sorvane-soundcheck:1" and this
  // app's own "setlist:" actors are refused.
  if (call.tool == "sorvane_song_control" && !call.actor.starts_with(kSongControlActor)) {
    return Error("Songbediening is alleen beschikbaar in Sorvane op het leidende toestel");
  }
  // One state serves the rest of the request, so a prepare builds its proposal, snapshot and card
  // from the same data. A small action also fails when the state cannot be read.
  const bj::value state = TRY(app_state(app));
  if (op == "read") {
    if (call.tool == "sorvane_song_control") {
      if (!exactly(call.input, {})) {
        return Error("Ongeldige songstatusvraag");
      }
      return bj::value(morvel_duvo::song_control::view(state));
    }
    bj::object view = TRY(morvel_duvo::setlist::read(state, call.tool, call.input));
    return bj::value(std::move(view));
  }
  if (op == "small") {
    return small(app, call.tool, call.input);
  }
  if (op == "prepare") {
    return prepare(call, state);
  }
  return Error("Onbekende opdracht");
}

Result<bj::value> ToolHandler::prepare(const Call& call, const bj::value& state) {
  const bool song_control = call.tool == "sorvane_song_control";
  // Made before the lock is taken, so an input that gives no proposal is refused without touching
  // the confirmations.
  const Proposal proposal =
      TRY(song_control ? morvel_duvo::song_control::proposal(state, call.input)
                       : morvel_duvo::setlist::proposal(state, call.tool, call.input));
  std::string ticket;
  {
    // Stays locked while context_snapshot() takes the controller's mutex, which follows the lock
    // order given at the class. Taking them the other way round elsewhere could deadlock.
    auto confirmations = TRY(confirmations_.lock());
    bj::value snapshot = TRY(context_snapshot(call.app, call.epoch, state));
    // These are the members carry_out() reads back. The leader comes from the same state as the
    // proposal and is used there only when song_control is true.
    bj::object action{{"path", proposal.path},
                      {"body", proposal.body},
                      {"song_control", song_control},
                      {"leader", member(member(state, "network"), "leadership")}};
    ticket =
        confirmations->prepare(std::string(call.actor), std::move(snapshot), std::move(action));
  }
  return bj::value(card(ticket, proposal, state, call.tool, call.input));
}

Result<bj::value> ToolHandler::execute(const Call& call, std::string_view ticket,
                                       const bj::value& state) {
  morvel_network::assistant::Consumed taken;
  {
    // Released before the snapshot and the action, so a slow action does not block other requests
    // that need the confirmations.
    auto confirmations = TRY(confirmations_.lock());
    taken = TRY(confirmations->consume(ticket, call.actor));
  }
  const bj::value now = TRY(context_snapshot(call.app, call.epoch, state));
  // The ticket has already been handed in at this point. If the stored epoch is 3 and the current
  // one is 4, or the digest differs, nothing is carried out.
  if (!morvel_base::json::equal(now, taken.snapshot)) {
    return Error("Diredadi of verbinding veranderd; vraag een nieuw voorstel. Niets uitgevoerd");
  }
  TRY(carry_out(call.app, taken.action));
  return bj::value(bj::object{{"content", "Uitgevoerd in Diredadi. Niets automatisch herhaald."}});
}

Runtime::~Runtime() = default;

Result<std::unique_ptr<Runtime>> create(const std::shared_ptr<const AppRuntime>& app) {
  auto runtime = std::make_unique<Runtime>();
  runtime->instance_label = make_label();
  // Must exist before the server starts, because the server's callback captures it and a request
  // may arrive immediately.
  runtime->handler = std::make_shared<ToolHandler>(app);
  const std::weak_ptr<activity::Activity> pause = app->activity;
  // The callback holds the handler weakly, so the server does not keep it alive and answers with
  // an error once it is gone. If the start fails, TRY returns the error and the partly built
  // runtime is destroyed.
  runtime->server = TRY(morvel_duvo::local::Server::start_guarded(
      app->data_dir,
      [handler = std::weak_ptr<ToolHandler>(runtime->handler)](
          std::string_view actor, const bj::object& body) -> Result<bj::value> {
        const std::shared_ptr<ToolHandler> held = handler.lock();
        if (held == nullptr) {
          return Error("Diredadi gestopt");
        }
        return held->call(actor, body);
      },
      [pause] {
        const std::shared_ptr<activity::Activity> guard = pause.lock();
        // An activity that was never set or is already gone counts as awake, so the check then
        // lets requests through.
        return guard == nullptr || !guard->sleeping();
      }));
  return runtime;
}

// Lets callers reach call() without the definition of ToolHandler, which stands in this source
// file.
Result<bj::value> handle(ToolHandler& handler, std::string_view actor, const bj::value& body) {
  return handler.call(actor, body);
}

Result<bj::value> duvo_tool(std::string_view target, const bj::value& body,
                            const activity::Activity* activity, std::uint64_t epoch,
                            const Runtime& runtime) {
  // The epoch is the one from the start of the command, so a task that waited in the queue across
  // a pause is refused here. ToolHandler::call reads a fresh epoch and would not notice that.
  if (stale(activity, epoch)) {
    return Error("App gepauzeerd");
  }
  // The label is fixed when the runtime is created, so a prepare and its execute carry the same
  // actor, while a later runtime gets another one.
  const std::string actor = "setlist:" + runtime.instance_label;
  // An execute does not start the other app or wait for it; if no endpoint is found below, it
  // fails at once.
  if (target == "sorvane" && member(body, "op") != bj::value("execute")) {
    TRY(mixer_ready(activity, epoch));
  }
  if (target == "setlist") {
    return runtime.handler->call(actor, body);
  }
  if (target == "sorvane") {
    // Looked up again because mixer_ready() does not hand back the endpoint it probed, and an
    // execute has not looked for one yet.
    const morvel_duvo::local::Endpoint endpoint =
        TRY(morvel_duvo::local::desktop_endpoint("sorvane"));
    return morvel_duvo::local::request_as(endpoint, actor, body);
  }
  return Error("Onbekende app");
}

}  // namespace morvel_setlist_app_lib::duvo_link
