/*
 * Checks a support request in full before acting on it, then builds a report, uploads one or
 * passes the request to the peer link. A report combines this application's own entry and member
 * name with an optional band summary, and an upload checks the finished report again before it
 * leaves. A step that fails ends the action with its own sentence, so later steps run only on
 * complete results. Services that are absent count as empty while facts are gathered, but are
 * refused where an action needs them.
 */
#include "app/src/support.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <boost/json.hpp>

#include "app/src/app.h"
#include "app/src/app_config.h"
#include "app/src/service_origin.h"
#include "base/src/json.h"
#include "cloud/src/client.h"
#include "cloud/src/origin.h"
#include "network/src/companion_endpoint.h"
#include "network/src/companion_link.h"
#include "network/src/diagnostics.h"
#include "network/src/suite.h"
#include "network/src/updates.h"

namespace morvel_setlist_app_lib::support {
namespace {

namespace bj = boost::json;
namespace companion = morvel_network::companion;
namespace diagnostics = morvel_network::diagnostics;
using morvel_base::Error;

constexpr std::chrono::milliseconds kUploadTimeout{30'000};
// Each word needs its own branch in dispatch(). A word added only here would fall through to the
// closing "answer" code, which reads `send` and `request_id` without checking them again.
constexpr std::array<std::string_view, 6> kActions = {"diagnose", "send",          "pending",
                                                      "remote",   "remote_status", "answer"};

const bj::value* member_of(const bj::object& object, std::string_view key) {
  return object.if_contains(key);
}

// The text of `key` in `object`, or none when it is absent or no text.
std::optional<std::string> text_of(const bj::object& object, std::string_view key) {
  const bj::value* value = member_of(object, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return std::string(value->get_string());
}

// The error text of a status object when it is a non-empty text.
void add_error(bj::array& logs, const bj::value& status) {
  // An empty object, which stands for a service that does not run, or a status of another type
  // adds nothing.
  const bj::object* object = status.if_object();
  const bj::value* error = object != nullptr ? object->if_contains("error") : nullptr;
  if (error != nullptr && error->is_string() && !error->get_string().empty()) {
    logs.emplace_back(error->get_string());
  }
}

// The peer overview with the device's own place in the band and its online count.
Result<bj::value> band_summary(const AppRuntime& app, const bj::value& peer_status) {
  bj::value overview = TRY(app.peer->support_overview(true));
  bj::object& summary = overview.as_object();
  const bj::object* status = peer_status.if_object();
  // A missing key or a value that is no boolean reads as false, so a partial status still gives a
  // role.
  const auto flag = [status](std::string_view key) {
    const bj::value* value = status != nullptr ? status->if_contains(key) : nullptr;
    return value != nullptr && value->is_bool() && value->get_bool();
  };
  // "publish" is tested first: a device with both flags set is reported as "leader", one with
  // neither as "self".
  summary["role"] = flag("publish") ? "leader" : flag("following_live") ? "follower" : "self";
  std::uint64_t online = 0;
  const bj::value* peers = status != nullptr ? status->if_contains("peers") : nullptr;
  if (peers != nullptr && peers->is_array()) {
    for (const bj::value& peer : peers->get_array()) {
      const bj::object* entry = peer.if_object();
      const bj::value* flag_value = entry != nullptr ? entry->if_contains("online") : nullptr;
      // Only a literal true counts: three peers with "online" true, false and absent give 1.
      online += flag_value != nullptr && flag_value->is_bool() && flag_value->get_bool() ? 1 : 0;
    }
  }
  summary["online_count"] = online;
  return overview;
}

// Without a peer link this is a success with an empty object, so reports still work; a failing
// status stays an error.
Result<bj::value> peer_status(const AppRuntime& app) {
  if (app.peer == nullptr) {
    return bj::value(bj::object());
  }
  return app.peer->status();
}

// Guards the actions that dereference `app.peer`; "diagnose" and "send" do without it.
Result<void> require_peer(const AppRuntime& app) {
  if (app.peer == nullptr) {
    return Error("Diredadi is nog niet gereed");
  }
  return {};
}

}  // namespace

bool mixer_reports_management_role() {
  const Result<bj::value> answer =
      companion::query(companion::App::sorvane, companion::Query::diagnostics());
  if (!answer.has_value() || !answer->is_object()) {
    return false;
  }
  const bj::value* duvo = answer->get_object().if_contains("duvo");
  // Each level is checked before it is read, so an answer without a "duvo" object or its "role"
  // ends as false.
  const bj::value* role =
      duvo != nullptr && duvo->is_object() ? duvo->get_object().if_contains("role") : nullptr;
  return role != nullptr && role->is_string() && role->get_string() == "beheer";
}

Result<std::string> member(const AppRuntime& app) {
  // A profile that fails to load passes its own error on; only a successful load without a profile
  // reaches the sentence below.
  const std::optional<morvel_network::suite::Profile> profile =
      TRY(morvel_network::suite::load(app.data_dir));
  if (!profile.has_value()) {
    return Error("Kies eerst je naam");
  }
  return profile->member;
}

Result<bj::value> snapshot(const AppRuntime& app) {
  const bj::value peer = TRY(peer_status(app));
  bj::value cloud = bj::object();
  if (app.cloud != nullptr) {
    cloud = TRY(app.cloud->status());
  }
  bj::array logs;
  // The peer's error comes before the cloud's in the logs.
  add_error(logs, peer);
  add_error(logs, cloud);
  // Without an activity guard the application counts as awake.
  const bool sleeping = app.activity != nullptr && app.activity->sleeping();
  const std::optional<std::string> latest =
      morvel_network::updates::cached_latest(kAppWord, kUpdatePlatform, app_config::kVersion);
  bj::object entry;
  entry["app"] = kAppWord;
  entry["version"] = app_config::kVersion;
  // The key is present even when no release is known; its value is then null.
  entry["latest_version"] = latest.has_value() ? bj::value(*latest) : bj::value();
  entry["platform"] = kPlatform;
  entry["available"] = true;
  entry["network"] = diagnostics::network();
  entry["duvo"] = bj::object{{"status", sleeping ? "gepauzeerd" : "beschikbaar"}};
  entry["logs"] = std::move(logs);
  return diagnostics::snapshot(entry);
}

Result<bj::value> report(const AppRuntime& app, bool band_allowed) {
  const bj::value peer = TRY(peer_status(app));
  std::optional<bj::value> band;
  // The companion query stands last because it blocks: it is skipped when the caller rules out
  // band facts or no peer link runs.
  if (band_allowed && app.peer != nullptr && mixer_reports_management_role()) {
    bj::value summary = TRY(band_summary(app, peer));
    band = std::move(summary);
  }
  const bj::value entry = TRY(snapshot(app));
  const std::string name = TRY(member(app));
  return diagnostics::collect(entry, name, band);
}

Result<bj::value> upload(const AppRuntime& app, const bj::value& diagnosis) {
  // From here on the validated value is used and sent, not the argument.
  bj::value checked = TRY(diagnostics::validate(diagnosis));
  const std::string name = TRY(member(app));
  const bj::value* reported = checked.as_object().if_contains("member");
  if (reported == nullptr || !reported->is_string() || reported->get_string() != name) {
    return Error("Diagnose hoort bij een andere gebruiker");
  }
  // The role is asked again at sending time, so a band summary collected earlier is dropped if the
  // role no longer holds.
  if (!mixer_reports_management_role()) {
    checked.as_object().erase("band");  // Only the management role sends band facts.
  }
  const std::optional<std::string> token =
      app.cloud != nullptr ? app.cloud->bridge_token() : std::nullopt;
  if (!token.has_value()) {
    return Error("Meld dit toestel eerst aan; diagnose is nog niet verstuurd");
  }
  const auto client = morvel_cloud::online_client(false, morvel_cloud::transport_from_environment(),
                                                  kUploadTimeout);
  if (!client.has_value()) {
    return Error("Diagnoseclient kon niet starten");
  }
  const std::string body =
      morvel_base::json::record_text(bj::object{{"diagnosis", std::move(checked)}});
  const std::string url = std::string(kServiceOrigin) + std::string(kUploadPath);
  const std::optional<morvel_cloud::Answer> answer =
      (*client)->send({"POST", url, *token, body, std::nullopt}, kMaxUploadAnswer);
  // No answer leaves open whether the service stored the diagnosis, so the sentence says
  // unconfirmed and nothing is sent again.
  if (!answer.has_value()) {
    return Error("Diagnose niet bevestigd; controleer de verbinding. Niets herhaald.");
  }
  // The status is judged before the body: 201 goes on, 302 and 500 stop here, and a 500 with an
  // oversized body is still reported as HTTP 500.
  if (answer->status < 200 || answer->status > 299) {
    return Error("Diagnose niet opgeslagen (HTTP " + std::to_string(answer->status) +
                 "). Niets herhaald.");
  }
  if (answer->too_large) {
    return Error("Diagnose-antwoord te groot");
  }
  if (answer->broken) {
    return Error("Diagnose-uitkomst niet bevestigd");
  }
  Result<bj::value> parsed = morvel_base::json::parse(answer->body, kMaxUploadAnswer);
  if (!parsed.has_value()) {
    return Error("Diagnose-uitkomst niet herkend");
  }
  return parsed;
}

Result<bj::value> dispatch(const bj::value& input) {
  // The shared pointer keeps the runtime alive until the whole action has finished.
  const std::shared_ptr<AppRuntime> app = built_runtime();
  if (app == nullptr) {
    return Error("Diredadi is nog niet gereed");
  }
  return dispatch(*app, input);
}

Result<bj::value> dispatch(const AppRuntime& app, const bj::value& input) {
  const std::string name = TRY(member(app));
  const bj::object* object = input.if_object();
  if (object == nullptr) {
    return Error("Ongeldige hulpvraag");
  }
  // Unknown keys are refused before the action word is read, so {"op": "bad", "x": 1} answers
  // "Onbekend diagnoseveld".
  for (const auto& field : *object) {
    const std::string_view key = field.key();
    if (key != "op" && key != "send" && key != "device" && key != "request_id") {
      return Error("Onbekend diagnoseveld");
    }
  }
  const std::optional<std::string> op = text_of(*object, "op");
  if (!op.has_value() || std::find(kActions.begin(), kActions.end(), *op) == kActions.end()) {
    return Error("Onbekende diagnoseactie");
  }
  // A value of the wrong type counts as absent: {"op": "remote", "device": 5} answers "Toestel
  // ontbreekt".
  const std::optional<std::string> device = text_of(*object, "device");
  const std::optional<std::string> request_id = text_of(*object, "request_id");
  const bj::value* send = member_of(*object, "send");
  if (*op == "remote" && !device.has_value()) {
    return Error("Toestel ontbreekt");
  }
  if ((*op == "remote_status" || *op == "answer") && !request_id.has_value()) {
    return Error("Verzoek ontbreekt");
  }
  // Makes sure that `send` is a boolean, because get_bool() near the end relies on it.
  if (*op == "answer" && (send == nullptr || !send->is_bool())) {
    return Error("Kies Sturen of Niet nu");
  }
  if (*op == "diagnose") {
    return report(app, true);
  }
  if (*op == "send") {
    // The report is built anew for each upload; the input cannot supply one.
    const bj::value built = TRY(report(app, true));
    return upload(app, built);
  }
  // Every branch below uses the peer link.
  TRY(require_peer(app));
  if (*op == "pending") {
    return app.peer->support_pending();
  }
  if (*op == "remote") {
    return app.peer->support_request(*device, name, mixer_reports_management_role());
  }
  if (*op == "remote_status") {
    return app.peer->support_status(name, mixer_reports_management_role(), *request_id);
  }
  // Only "answer" is left here. A refusal passes no report and returns before one is built.
  if (!send->get_bool()) {
    return app.peer->support_answer(*request_id, std::nullopt);
  }
  // False keeps band facts out of a report for another device, even when this computer has the
  // management role.
  bj::value own = TRY(report(app, false));
  return app.peer->support_answer(*request_id, std::move(own));
}

}  // namespace morvel_setlist_app_lib::support
