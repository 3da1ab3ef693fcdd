// The peer actions of Service::api, and the band-code bootstrap of onboarding and the online
// pairing. Lock order: action_lock, then state, then the controller's mutex.
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/cue_ownership.h"
#include "core/src/leadership.h"
#include "peer/src/leadership.h"
#include "peer/src/ownership.h"
#include "peer/src/service.h"
#include "peer/src/show_mode.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
using morvel_base::Error;
using morvel_show_core::cue_ownership::Ownership;
using morvel_show_core::leadership::Leadership;

// The order matters: read_join asks for fields by position, so name is 0 and follow is 5. The
// lists below work the same way for their own readers.
constexpr std::string_view kJoinFields[] = {"name",        "code",    "seeds",
                                            "auto_follow", "publish", "follow"};
constexpr std::string_view kSettingsFields[] = {"name",   "enabled", "publish",
                                                "follow", "seeds",   "auto_follow"};
constexpr std::string_view kRequestFields[] = {"to", "expected"};
constexpr std::string_view kModeFields[] = {"mode", "name", "seeds"};
constexpr std::string_view kChooseMode = "Kies Zelf bedienen of Volgen";

// The optional flags keep not sent apart from false, since joined() fills in different defaults
// for a create and a join.
struct Join {
  std::string name;
  std::optional<std::string> code;
  std::vector<std::string> seeds;
  std::optional<bool> auto_follow;
  std::optional<bool> publish;
  std::optional<std::string> follow;
};

// A full set of values rather than a change: a follow that is left out clears the one in use, and
// a missing auto_follow counts as false.
struct SettingsBody {
  std::string name;
  bool enabled = false;
  bool publish = false;
  std::optional<std::string> follow;
  std::vector<std::string> seeds;
  bool auto_follow = false;
};

struct Request {
  std::string to;
  Ownership expected;
};

Result<std::vector<std::string>> texts(const bj::array& array) {
  std::vector<std::string> out;
  for (const bj::value& element : array) {
    const bj::string* text = element.if_string();
    if (text == nullptr) {
      return Error("Geen tekst");
    }
    out.emplace_back(*text);
  }
  return out;
}

Result<Join> read_join(const bj::value& body) {
  if (!body.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(body, kJoinFields, {}));
  Join join;
  join.name = TRY(fields.text(0));
  join.code = TRY(fields.optional_text(1));
  if (fields.find(2) != nullptr) {
    const bj::array* seeds = TRY(fields.array(2));
    join.seeds = TRY(texts(*seeds));
  }
  join.auto_follow = TRY(fields.optional_boolean(3));
  join.publish = TRY(fields.optional_boolean(4));
  join.follow = TRY(fields.optional_text(5));
  return join;
}

Result<SettingsBody> read_settings(const bj::value& body) {
  if (!body.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(body, kSettingsFields, {}));
  SettingsBody settings;
  settings.name = TRY(fields.text(0));
  settings.enabled = TRY(fields.boolean(1));
  settings.publish = TRY(fields.boolean(2));
  settings.follow = TRY(fields.optional_text(3));
  const bj::array* seeds = TRY(fields.array(4));
  settings.seeds = TRY(texts(*seeds));
  settings.auto_follow = TRY(fields.boolean_or(5, false));
  return settings;
}

Result<Request> read_request(const bj::value& body) {
  if (!body.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(body, kRequestFields, {}));
  Request request;
  request.to = TRY(fields.text(0));
  const bj::value* expected = TRY(fields.value(1));
  request.expected = TRY(Ownership::from_json(*expected));
  return request;
}

// Trimmed, blank ones skipped, each through config::address.
Result<std::vector<config::SocketAddress>> seed_addresses(const std::vector<std::string>& seeds) {
  std::vector<config::SocketAddress> out;
  for (const std::string& seed : seeds) {
    const std::string_view trimmed = morvel_base::text::trim(seed);
    if (trimmed.empty()) {
      continue;
    }
    const config::SocketAddress address = TRY(config::address(trimmed));
    out.push_back(address);
  }
  return out;
}

// Takes the controller's mutex for the length of the call, so a caller must not hold it already;
// holding the state lock fits the lock order. The id is copied out, as the identity goes away with
// the call.
Result<std::string> own_id(Inner& inner) {
  auto controller = TRY(inner.controller->lock(kRestart));
  return std::string(controller->device_identity().as_object().at("id").as_string());
}

enum class Reconcile { No, Yes };

// The end of every settings-changing action, with both locks held.
Result<void> common_save(Inner& inner, State& state, config::Config settings,
                         Reconcile reconcile_after) {
  const std::string self = TRY(own_id(inner));
  const bool leads = settings.enabled && settings.publish;
  // A new leadership claim is made when this save turns leading on, or when a leading device has
  // no claim yet. Setting publish from false to true on an enabled device calls next(); renaming a
  // device that already leads keeps its claim and goes on to the reconcile branch.
  if (leads &&
      (!settings.leadership.has_value() || !state.config.publish || !state.config.enabled)) {
    settings.leadership = TRY(Leadership::next(settings.leadership, self));
  } else if (reconcile_after == Reconcile::Yes) {
    leadership::reconcile(settings, self);
  }
  // All checks come before the save, so a refusal leaves the stored settings as they were. A blank
  // name is refused only when there is a key, so settings without one, as after a forget, are not
  // held up by it.
  TRY(settings.validate());
  if (settings.key.has_value() && morvel_base::text::trim(settings.name).empty()) {
    return Error("Geef dit apparaat een naam");
  }
  return save_config(inner, state, std::move(settings));
}

// Builds the settings for peer/create and peer/join. A create makes a new key and refuses a code
// from the caller; a join needs a code. Either is refused while a key is held, so changing bands
// goes through peer/forget first.
Result<config::Config> joined(Inner& inner, const State& state, std::string_view action,
                              const bj::value& body) {
  if (state.config.key.has_value()) {
    return Error("Ontkoppel eerst om van bandcode te wisselen");
  }
  const Result<Join> read = read_join(body);
  if (!read.has_value()) {
    return Error("Controleer de koppelgegevens");
  }
  const Join& join = *read;
  const bool create = action == "peer/create";
  std::string key;
  if (create) {
    if (join.code.has_value()) {
      return Error("Nieuwe code heeft geen bestaande code nodig");
    }
    key = config::new_key();
  } else {
    if (!join.code.has_value()) {
      return Error("Plak de volledige bandcode");
    }
    const std::string_view code = morvel_base::text::trim(*join.code);
    // The prefix has to match in its exact case, while the part after it is lowered, so a key
    // pasted in capitals is stored the same as in small letters.
    if (code.size() < config::kCodePrefix.size() || !code.starts_with(config::kCodePrefix)) {
      return Error("Plak de volledige bandcode");
    }
    key = morvel_base::text::ascii_lower(code.substr(config::kCodePrefix.size()));
  }
  TRY(config::decode(key));
  // Starts from empty settings and not from the current ones, so an old leadership claim or the
  // block set by peer/forget does not carry over.
  config::Config settings;
  settings.name = join.name;
  settings.seeds = TRY(seed_addresses(join.seeds));
  settings.key = std::move(key);
  settings.follow = join.follow;
  settings.enabled = true;
  // A create without a publish flag publishes and follows no one automatically. A join does not
  // publish, whatever the body says: with a follow id auto_follow is false, and with neither given
  // it is true.
  settings.publish = create ? join.publish.value_or(true) : false;
  settings.auto_follow =
      create ? false : (join.follow.has_value() ? false : join.auto_follow.value_or(true));
  // The maker of a band owns the cues from the start. A joined device has no owner set yet, which
  // is what lets bootstrap() fill in the leader.
  if (create) {
    const std::string self = TRY(own_id(inner));
    settings.cue_owner = Ownership{self, {}, false};
  }
  settings.cue_protocol = 1;
  return settings;
}

Result<config::Config> changed_settings(Inner& inner, const State& state, const bj::value& body) {
  const Result<SettingsBody> read = read_settings(body);
  if (!read.has_value()) {
    return Error("Controleer de netwerkinstellingen");
  }
  // A copy of the current settings, so the key, the leadership claim and the cue owner survive;
  // the fields of the body replace theirs outright.
  config::Config settings = state.config;
  settings.name = read->name;
  settings.enabled = read->enabled;
  settings.publish = read->publish;
  settings.follow = read->follow;
  settings.auto_follow = read->auto_follow;
  settings.seeds = TRY(seed_addresses(read->seeds));
  const std::string self = TRY(own_id(inner));
  if (settings.follow == self) {
    return Error("Een apparaat kan zichzelf niet volgen");
  }
  return settings;
}

// A name or seed list left out keeps the current one; an empty seed list that is sent clears it.
struct ModeRequest {
  std::string mode;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> seeds;
};

Result<ModeRequest> read_mode(const bj::value& body) {
  if (!body.is_object()) {
    return Error(kChooseMode);
  }
  const auto fields = record::Fields::read(body, kModeFields, {});
  if (!fields.has_value()) {
    return Error(kChooseMode);
  }
  ModeRequest request;
  auto mode = fields->text(0);
  auto name = fields->optional_text(1);
  if (!mode.has_value() || !name.has_value()) {
    return Error(kChooseMode);
  }
  request.mode = std::move(mode).value();
  request.name = std::move(name).value();
  if (!fields->absent(2)) {
    auto seeds = fields->array(2);
    if (!seeds.has_value()) {
      return Error(kChooseMode);
    }
    auto seed_texts = texts(**seeds);
    if (!seed_texts.has_value()) {
      return Error(kChooseMode);
    }
    request.seeds = std::move(seed_texts).value();
  }
  // Because other modes stop here, the last branch in choose_show_mode can only mean self.
  if (request.mode != "self" && request.mode != "lead" && request.mode != "follow") {
    return Error(kChooseMode);
  }
  return request;
}

// Drops the key and everything else. The block makes bootstrap() return without joining, so a
// forgotten device does not go back into the band by itself.
config::Config forgotten() {
  config::Config settings;
  settings.bootstrap_blocked = true;
  return settings;
}

Result<config::Config> transferred(Inner& inner, const State& state, const bj::value& body) {
  const Result<Request> read = read_request(body);
  if (!read.has_value()) {
    return Error("Controleer de MIDI-overdracht");
  }
  const std::optional<Ownership> effective = TRY(effective_ownership(inner, state.config));
  if (!effective.has_value()) {
    return Error("MIDI-apparaat nog niet vastgelegd");
  }
  // Compared with the ownership in effect now, so two transfers based on the same view cannot both
  // go through.
  if (*effective != read->expected) {
    return Error("De MIDI-rol is intussen gewijzigd; controleer opnieuw");
  }
  const auto peer = state.peers.find(read->to);
  if (peer == state.peers.end()) {
    return Error("Verbind eerst met het nieuwe MIDI-apparaat");
  }
  // Measured on the monotonic clock, so a change of the wall clock does not make a peer look
  // present or gone.
  if (!recently_seen(peer->second.seen, morvel_base::clock::monotonic_now()) ||
      !peer->second.cue_capable) {
    return Error("Het nieuwe apparaat moet verbonden zijn en MIDI-overdracht ondersteunen");
  }
  const std::string self = TRY(own_id(inner));
  config::Config settings = state.config;
  settings.cue_owner = TRY(effective->transfer(self, read->to));
  return settings;
}

}  // namespace

// The show mode of this device ("self", "lead" or "follow"), chosen on its own page or by a
// paired browser.
Result<bj::value> Service::choose_show_mode(const bj::value& body,
                                            const std::optional<std::string>& browser,
                                            const std::optional<Leadership>& expected) {
  const ModeRequest request = TRY(read_mode(body));
  if (browser.has_value()) {
    if (!morvel_base::uuid::is_uuid(*browser)) {
      return Error("Webtoestel ongeldig");
    }
    if (request.mode == "self") {
      return state();  // A browser leaves this device's own choice alone.
    }
  }
  {
    const auto action_held = TRY(inner_->action_lock.lock(kRestart));
    auto state = TRY(inner_->state.lock(kRestart));
    if (!state->config.key.has_value() || state->settings_damaged) {
      return Error("Koppel dit toestel eerst met de band; bestaande gegevens blijven staan");
    }
    const std::string self = TRY(own_id(*inner_));
    // A browser that asks to follow has to pass check_web_owner first; one that asks to lead skips
    // it and takes a new claim below.
    if (browser.has_value() && request.mode == "follow") {
      TRY(show_mode::check_web_owner(*state, self, *browser, expected));
    }
    config::Config settings = state->config;
    if (request.name.has_value()) {
      settings.name = *request.name;
    }
    if (request.seeds.has_value()) {
      std::vector<config::SocketAddress> seeds;
      for (const std::string& seed : *request.seeds) {
        const config::SocketAddress address = TRY(config::address(seed));
        seeds.push_back(address);
      }
      settings.seeds = std::move(seeds);
    }
    settings.enabled = true;
    settings.follow.reset();
    if (request.mode == "lead") {
      settings.publish = true;
      settings.auto_follow = false;
      // Asking to lead always takes a fresh claim, even on a device that already leads, which
      // common_save would leave alone. The choice records the browser that asked.
      settings.leadership = TRY(Leadership::next(settings.leadership, self));
      if (browser.has_value()) {
        settings.leadership->choice = *browser;
      }
    } else if (request.mode == "follow") {
      settings.publish = false;
      settings.auto_follow = true;
      leadership::reconcile(settings, self);
    } else {
      settings.publish = false;
      settings.auto_follow = false;
    }
    TRY(settings.validate());
    if (morvel_base::text::trim(settings.name).empty()) {
      return Error("Geef dit apparaat een naam");
    }
    TRY(save_config(*inner_, *state, std::move(settings)));
  }
  return state();
}

Result<bj::value> Service::api(std::string_view action, bj::value body) {
  // choose_show_mode takes the action lock itself, so it is called before this function does.
  if (action == "peer/mode") {
    return choose_show_mode(body);
  }
  if (action == "peer/code") {
    const auto state = TRY(inner_->state.lock(kRestart));
    if (!state->config.key.has_value()) {
      return Error("Maak eerst een bandcode");
    }
    // The device's id beside the code: the online pairing names this device as the leader.
    const std::string self = TRY(own_id(*inner_));
    return bj::value(
        {{"code", std::string(config::kCodePrefix) + *state->config.key}, {"id", self}});
  }
  if (action == "peer/status") {
    return status();
  }
  const auto action_held = TRY(inner_->action_lock.lock(kRestart));
  // Released before the state lock is taken and before the request is checked, so this runs even
  // for a transfer that transferred() then refuses.
  if (action == "peer/cue_transfer") {
    TRY(ownership::release(*inner_));
  }
  {
    auto locked = TRY(inner_->state.lock(kRestart));
    State& current = *locked;
    Reconcile reconcile_after = Reconcile::No;
    Result<config::Config> settings = Error("Onbekende netwerkactie");
    if (action == "peer/create" || action == "peer/join") {
      settings = joined(*inner_, current, action, body);
    } else if (action == "peer/settings") {
      settings = changed_settings(*inner_, current, body);
      reconcile_after = Reconcile::Yes;
    } else if (action == "peer/forget") {
      settings = forgotten();
    } else if (action == "peer/cue_transfer") {
      settings = transferred(*inner_, current, body);
    }
    if (!settings.has_value()) {
      return Error(settings.error());
    }
    TRY(common_save(*inner_, current, std::move(settings).value(), reconcile_after));
    if (action == "peer/create" || action == "peer/join" || action == "peer/forget") {
      // A new band, or none: side files found damaged at start go aside now rather than at
      // their next save. One that cannot be moved keeps its sentence in the status.
      (void)current.sample_source->set_aside_damaged();
      (void)current.member_profiles.set_aside_damaged();
    }
  }
  return state();
}

// Joins the band of code when this device has no key, and then records leader as the cue owner. A
// device without a key joins in the first pass and gets its owner in the second; one that already
// has the key needs a single pass. Damaged or blocked settings, another band's key or an owner
// already set all end in success with nothing changed.
Result<void> Service::bootstrap(std::string_view code, std::string leader) {
  if (!morvel_base::uuid::is_uuid(leader)) {
    return Error("Leidend apparaat ongeldig");
  }
  // After a join the second pass finds the key; when a concurrent "peer/forget" took it away
  // again, the join's own result stands instead of joining once more.
  for (int pass = 0; pass < 2; ++pass) {
    auto action_held = TRY(inner_->action_lock.lock(kRestart));
    auto state = TRY(inner_->state.lock(kRestart));
    if (state->settings_damaged || state->config.bootstrap_blocked) {
      return {};
    }
    const std::string_view trimmed = morvel_base::text::trim(code);
    if (trimmed.size() < config::kCodePrefix.size() || !trimmed.starts_with(config::kCodePrefix)) {
      return Error("Bandcode ongeldig");
    }
    const std::string_view key = trimmed.substr(config::kCodePrefix.size());
    TRY(config::decode(key));
    if (!state->config.key.has_value()) {
      if (pass == 1) {
        return {};
      }
      { auto released_state = std::move(state); }
      { auto released_action = std::move(action_held); }
      // Both locks were just given back, because the join below goes through api(), which takes
      // them itself.
      bool leader_is_self = false;
      std::string name;
      {
        auto controller = TRY(inner_->controller->lock(kRestart));
        const bj::value identity = controller->device_identity();
        leader_is_self = identity.as_object().at("id").as_string() == leader;
        name = std::string(identity.as_object().at("name").as_string());
      }
      // A join with a blank name would be refused by common_save.
      if (name.empty()) {
        name = "Mijn apparaat";
      }
      bj::object body;
      body.emplace("code", std::string(code));
      body.emplace("name", name);
      // The leader follows no one. Another device sends the leader's id with auto_follow true, but
      // joined() turns auto_follow off once an id is given, so it follows exactly that device.
      body.emplace("follow", leader_is_self ? bj::value(nullptr) : bj::value(leader));
      body.emplace("auto_follow", !leader_is_self);
      TRY(api("peer/join", std::move(body)));
      continue;
    }
    // Case is ignored because the stored key is in small letters and the code is compared as it
    // was given.
    if (!morvel_base::text::ascii_iequal(key, *state->config.key) ||
        state->config.cue_owner.has_value()) {
      return {};
    }
    const std::string self = TRY(own_id(*inner_));
    // This device takes the cue role itself only if it has a binding or cue_binding_missing is
    // set; otherwise the owner stays open.
    if (leader == self && !inner_->cue_binding_missing) {
      const auto controller = TRY(inner_->controller->lock(kRestart));
      if (!controller->cue_binding().has_value()) {
        return {};
      }
    }
    config::Config settings = state->config;
    settings.cue_owner = Ownership{leader, {}, false};
    { auto released_state = std::move(state); }
    // The state lock is down during the release, but the action lock is still held. That keeps the
    // other actions of this file out, so the copied settings are still current when they are
    // saved.
    const bool installed = TRY(ownership::release_installed(*inner_));
    if (installed) {
      TRY(ownership::release(*inner_));
    }
    auto relocked = TRY(inner_->state.lock(kRestart));
    return save_config(*inner_, *relocked, std::move(settings));
  }
  return {};
}

// Moves a device that follows to the band of code. False means there was nothing to repair,
// because it has no key or already has this one; true means the settings were replaced; an error
// means the repair was refused or failed.
Result<bool> Service::repair_authenticated_follower(std::string code, std::string leader) {
  if (code.size() < config::kCodePrefix.size() || !code.starts_with(config::kCodePrefix)) {
    return Error("Bandcode ongeldig");
  }
  const std::string_view key = std::string_view(code).substr(config::kCodePrefix.size());
  TRY(config::decode(key));
  if (!morvel_base::uuid::is_uuid(leader)) {
    return Error("Leidend apparaat ongeldig");
  }
  const auto action_held = TRY(inner_->action_lock.lock(kRestart));
  auto state = TRY(inner_->state.lock(kRestart));
  const config::Config& current = state->config;
  if (!current.key.has_value() || morvel_base::text::ascii_iequal(*current.key, key)) {
    return false;
  }
  constexpr std::string_view kThen = " en probeer daarna Herstel bandverbinding opnieuw";
  if (state->settings_damaged || current.bootstrap_blocked) {
    return Error(
        "De opgeslagen bandinstellingen vragen controle door Beheer. Er is niets vervangen");
  }
  if (!current.enabled) {
    return Error(
        "Bandwifi staat uit. Zet bandwifi aan en kies Volgen; probeer daarna Herstel "
        "bandverbinding opnieuw");
  }
  if (current.publish) {
    return Error("Dit toestel staat op Mij volgen. Kies eerst Volgen" + std::string(kThen));
  }
  if (!current.auto_follow && !current.follow.has_value()) {
    return Error("Dit toestel staat op Zelf bedienen. Kies eerst Volgen" + std::string(kThen));
  }
  // Name, seeds and the other fields stay. The old follow id and leadership claim go, and
  // auto_follow takes the place of the fixed id.
  config::Config settings = current;
  settings.key = morvel_base::text::ascii_lower(key);
  settings.follow.reset();
  settings.auto_follow = true;
  settings.leadership.reset();
  settings.cue_owner = Ownership{leader, {}, false};
  settings.cue_protocol = 1;
  TRY(settings.validate());
  // The old settings are kept beside the new ones, private like them.
  const auto old_text = morvel_base::files::read_file(inner_->path, config::kMaxFile);
  // Written before anything is replaced, so a failed copy stops the repair with the old band
  // intact. The new uuid gives each copy its own name, so a later repair does not overwrite an
  // earlier one.
  const std::filesystem::path kept =
      inner_->path.parent_path() / ("peer.voor-aanmelden-" + morvel_base::uuid::new_v4() + ".json");
  if (!old_text.has_value() ||
      !morvel_base::files::write_atomically(kept, *old_text, morvel_base::files::Privacy::Private)
           .has_value()) {
    return Error("Oude bandverbinding kon niet worden veiliggesteld; niets vervangen");
  }
  std::optional<morvel_show_core::cue_ownership::Binding> old_binding;
  {
    // The old binding is remembered before it is cleared, so that it can be put back if the save
    // fails. The controller's lock ends with the block, as the failure path takes it again.
    auto controller = TRY(inner_->controller->lock(kRestart));
    old_binding = controller->cue_binding();
    TRY(controller->save_cue_binding(std::nullopt));
  }
  const Result<void> saved = save_config(*inner_, *state, std::move(settings));
  if (!saved.has_value()) {
    auto controller = TRY(inner_->controller->lock(kRestart));
    // When putting the binding back fails as well, that error is returned instead of the save's.
    TRY(controller->save_cue_binding(old_binding));
    return Error(saved.error());
  }
  inner_->raise_sync();
  return true;
}

}  // namespace morvel_peer
