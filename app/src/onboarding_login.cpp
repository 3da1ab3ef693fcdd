/*
 * Signs this device in with the band password, or moves it to another fixed name, and installs
 * what the service hands back. `login` first reads the stored profile, member file, identity and
 * online link, then calls the service and tests its reply against them, and after that changes the
 * library, link, peer and profile. An identity change goes through `change_base` first, leaves the
 * library and peer alone, and ends by handing the new profile to the band-mixer app. The
 * controller is locked for short stretches only, not during the network calls.
 */
#include "app/src/onboarding_login.h"

#include <boost/json.hpp>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "app/src/app_config.h"
#include "app/src/onboarding_files.h"
#include "app/src/onboarding_store.h"
#include "app/src/service_origin.h"
#include "base/src/json.h"
#include "browser-bridge/src/onboarding.h"
#include "cloud/src/records.h"
#include "network/src/suite.h"

namespace morvel_setlist_app_lib::onboarding {
namespace {

namespace bj = boost::json;
namespace suite = morvel_network::suite;
using morvel_base::Error;

// Counted in bytes of UTF-8, not characters: an accented letter takes two or more of the 256.
constexpr std::size_t kMaxPasswordBytes = 256;
constexpr std::string_view kForeignOrigin =
    "De bestaande toegang heeft een andere herkomst. Niets vervangen.";
constexpr std::string_view kNotThisDevice = "De ontvangen toegang hoort niet bij dit toestel";

// A value that is no object, an absent key and a member of another type all give "", so a caller
// that must tell these apart has to look with member_of.
std::string text_or_empty(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  const bj::value* found = object == nullptr ? nullptr : object->if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : "";
}

// The pointer points into `value`, which must outlive it. A member that is JSON null gives a
// non-null pointer; only an absent key or a non-object gives nullptr.
const bj::value* member_of(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

bool roster_text(const bj::value* value) {
  return value != nullptr && value->is_string() && suite::roster_name(value->get_string());
}

// A stored sync token as the service issues them: the prefix and 64 hex digits.
bool token_form(const std::optional<std::string>& token) {
  const std::string_view prefix = morvel_cloud::kTokenPrefix;
  // The exact length is settled first, so the loop below checks precisely the 64 characters after
  // the prefix. Upper and lower case digits both pass.
  if (!token.has_value() || token->size() != prefix.size() + 64 || !token->starts_with(prefix)) {
    return false;
  }
  for (std::size_t i = prefix.size(); i < token->size(); ++i) {
    // isxdigit is undefined for negative values, which a plain char can hold, hence the cast.
    if (!std::isxdigit(static_cast<unsigned char>((*token)[i]))) {
      return false;
    }
  }
  return true;
}

// The revision comes from the stored profile, or is 0 without one; the reply's is not read. Fields
// absent from the reply become "" here without an error, so the result must go through
// Profile::validate before use.
suite::Profile profile_from_reply(const bj::value& reply,
                                  const std::optional<suite::Profile>& existing) {
  suite::Profile profile;
  profile.revision = existing.has_value() ? existing->revision : 0;
  profile.namespace_ = text_or_empty(reply, "namespace");
  profile.member = text_or_empty(reply, "member");
  profile.installation_id = text_or_empty(reply, "installation_id");
  profile.device_id = text_or_empty(reply, "device_id");
  return profile;
}

// The identity-change steps before the native login: the base profile of the change,
// checked with the band-mixer app.
Result<suite::Profile> change_base(const bj::value& body, const std::string& member,
                                   const std::string& installation,
                                   const std::optional<morvel_cloud::Config>& stored,
                                   const std::optional<suite::Profile>& existing) {
  const bj::value* expected = member_of(body, "expected_member");
  if (!roster_text(expected)) {
    return Error("De huidige vaste naam ontbreekt. Vernieuw Wie ben ik.");
  }
  const bj::value* confirm = member_of(body, "confirm");
  if (confirm == nullptr || !confirm->is_bool() || !confirm->get_bool()) {
    return Error("Bevestig je huidige en nieuwe naam in Wie ben ik.");
  }
  const std::string before(expected->get_string());
  suite::Profile base;
  if (existing.has_value()) {
    base = *existing;
  } else {
    // Without a stored profile the base is recovered from the service's manifest, which needs the
    // token of the existing link.
    const std::optional<std::string> token =
        stored.has_value() ? stored->token : std::optional<std::string>();
    if (!token_form(token)) {
      return Error(
          "De bestaande online toegang ontbreekt. Open Diredadi; er is niets opnieuw aangemeld.");
    }
    // `stored` is known to hold a value here, since token_form refuses an absent token. The origin
    // is compared before `get` sends the token to the service.
    if (stored->origin != std::optional<std::string>(std::string(kServiceOrigin))) {
      return Error(kForeignOrigin);
    }
    const bj::value manifest = TRY(get("manifest", *token, kMaxManifestBytes));
    base = TRY(suite::recover_change_base(manifest, installation, before));
  }
  // The new name is accepted as well as the expected one, so a change that already reached the
  // stored profile can be repeated. With expected A and chosen B, a base of A or B passes and C is
  // refused.
  if (base.member != member && base.member != before) {
    return Error("De naam is intussen gewijzigd. Vernieuw Wie ben ik.");
  }
  // Asked last because mix may wait for the other app for up to kMixWait. Only a failure matters;
  // the answer's value is dropped.
  TRY(mix(bj::object{{"op", "identity-check"},
                     {"input", bj::object{{"expected", before}, {"member", member}}}}));
  return base;
}

// Links the online library with `code` under a suspended cloud service, switched off again
// when the stored link was off; the service resumes whatever happens.
Result<void> connect_cloud(morvel_cloud::Service& cloud, const std::string& code,
                           bool switched_off) {
  cloud.suspend(true);
  // The result is kept instead of using TRY: an early return here would leave the service
  // suspended.
  Result<bj::value> done = cloud.api("cloud/connect", bj::object{{"code", code}});
  if (done.has_value() && switched_off) {
    done = cloud.api("cloud/settings", bj::object{{"enabled", false}});
  }
  cloud.suspend(false);
  if (!done.has_value()) {
    return Error(std::move(done).error());
  }
  return {};
}

}  // namespace

// The controller is held for this one read, so a busy controller gives its sentence and login does
// not keep it locked while it waits for the network.
Result<bj::value> device_identity(const SharedController& controller) {
  auto held = controller->lock(kControllerBusy);
  if (!held.has_value()) {
    return Error(kControllerBusy);
  }
  return (*held)->device_identity();
}

Result<std::string> revision_digest(const SharedController& controller) {
  auto held = controller->lock(kControllerBusy);
  if (!held.has_value()) {
    return Error(kControllerBusy);
  }
  return (*held)->revision_digest();
}

// Runs on the caller's thread and blocks on several network calls. Each failed check or TRY
// returns its own sentence at once, and the order matters: checks that need no network come first,
// and the library is fetched before anything is imported.
Result<bj::value> login(const Services& services, const bj::value& body, bool identity_change) {
  const std::filesystem::path& dir = services.data_dir;
  const morvel_browser_bridge::onboarding::Client client(dir);
  const bj::value* chosen = member_of(body, "member");
  if (!roster_text(chosen)) {
    return Error("Kies je naam");
  }
  const std::string member(chosen->get_string());
  const bj::value* password = member_of(body, "password");
  if (password == nullptr || !password->is_string() || password->get_string().empty() ||
      password->get_string().size() > kMaxPasswordBytes) {
    return Error("Vul het bandwachtwoord in");
  }
  // A plain login may not rename the device, so the chosen name must equal the one in the stored
  // profile and, below, in the member file. An identity change skips both tests, since a different
  // name is its purpose.
  if (!identity_change) {
    const std::optional<suite::Profile> stored = TRY(suite::load(dir));
    if (stored.has_value() && stored->member != member) {
      return Error(kOtherMember);
    }
  }
  const std::optional<bj::value> member_file = TRY(member_for_check(dir));
  if (!identity_change && member_file.has_value()) {
    const bj::value* named = member_of(*member_file, "member");
    if (named != nullptr && named->is_string() && named->get_string() != member) {
      return Error(kOtherMember);
    }
  }
  const bj::value identity = TRY(device_identity(services.controller));
  const std::string installation = text_or_empty(identity, "id");
  // text_or_empty has hidden whether the id was absent, so its presence is tested separately.
  if (const bj::value* id = member_of(identity, "id"); id == nullptr || !id->is_string()) {
    return Error("Toestelidentiteit ontbreekt");
  }
  // Taken before the network calls and compared again just before the device changes. It covers
  // only origin and token, so switching the link on or off in between is not noticed.
  const std::string before = TRY(cloud_fingerprint(dir));
  const CloudFile cloud_file = read_cloud_file(dir);
  if (cloud_file.problem != CloudFile::Problem::None) {
    return Error("Bestaande online toegang niet leesbaar; niets vervangen");
  }
  const std::optional<morvel_cloud::Config>& stored_link = cloud_file.config;
  const std::optional<std::string> stored_token =
      stored_link.has_value() ? stored_link->token : std::optional<std::string>();
  // This can itself store a profile, when only an applied member file exists; the later
  // suite::load then finds that one.
  const std::optional<suite::Profile> existing = TRY(existing_profile(dir, installation));
  std::optional<suite::Profile> base;
  if (identity_change) {
    base = TRY(change_base(body, member, installation, stored_link, existing));
  }

  bj::object request;
  request["password"] = password->get_string();
  request["member"] = member;
  const std::string name = text_or_empty(identity, "name");
  request["name"] = name.empty() ? member : name;
  request["platform"] = "macos";
  request["version"] = app_config::kVersion;
  request["installation_id"] = installation;
  if (stored_token.has_value()) {
    // Tested before the token goes into the request, so a token of another origin is not sent
    // along.
    if (stored_link->origin != std::optional<std::string>(std::string(kServiceOrigin))) {
      return Error(kForeignOrigin);
    }
    request["existing_token"] = *stored_token;
  }
  if (identity_change) {
    request["change_member"] = true;
    // change_base has already refused a body without this member, so the pointer is not null.
    request["expected_member"] = *member_of(body, "expected_member");
  }
  const bj::value reply = TRY(client.call("native-login", std::move(request)));

  suite::Profile next = profile_from_reply(reply, existing);
  if (identity_change) {
    next = TRY(suite::member_change_delivery(*base, reply, member, stored_token,
                                             std::string(kServiceOrigin)));
  }
  TRY(suite::Profile::validate(next));
  // The reply must be for this installation and the chosen name, or another device's access would
  // be stored here.
  if (next.installation_id != installation || next.member != member) {
    return Error(kNotThisDevice);
  }
  if (identity_change) {
    // A change of name keeps the device id; only a plain login may receive a new one.
    if (base->device_id != next.device_id) {
      return Error(kNotThisDevice);
    }
  } else if (const std::optional<suite::Profile> again = TRY(suite::load(dir));
             again.has_value() && *again != next) {
    // The profile is loaded a second time because another writer may have stored one during the
    // service call.
    return Error("De vaste bandidentiteit is intussen gewijzigd. Niets vervangen.");
  }
  const bj::value* pairing_value = member_of(reply, "pairing");
  // A null value stands in for an absent pairing, so code and leader become "" and validate
  // decides on them.
  const bj::value no_pairing;
  const morvel_cloud::Pairing pairing{
      text_or_empty(pairing_value == nullptr ? no_pairing : *pairing_value, "code"),
      text_or_empty(pairing_value == nullptr ? no_pairing : *pairing_value, "leader")};
  TRY(morvel_cloud::Pairing::validate(pairing));
  const Result<bj::value> band = services.peer->api("peer/code", bj::object());
  // When the peer cannot answer, this is false and the repair below is skipped; an answer without
  // a code counts as "" and so differs from any non-empty one.
  const bool differs = band.has_value() && text_or_empty(*band, "code") != pairing.code;
  const bj::value* code = member_of(reply, "code");
  if (code == nullptr || !code->is_string()) {
    return Error("Toegang ontbreekt");
  }
  const std::string prefix = code_prefix();
  if (!std::string_view(code->get_string()).starts_with(prefix)) {
    return Error("Onbekende koppelherkomst");
  }
  // The token is all that follows the prefix. The starts_with test above also guarantees that
  // substr starts within the text.
  const std::string token(std::string_view(code->get_string()).substr(prefix.size()));
  // A device that already has a token must get the same one back; that is why connect_cloud can be
  // skipped for it further on.
  if (stored_token.has_value() && *stored_token != token) {
    return Error("De bestaande online sleutel is gewijzigd. Niets vervangen.");
  }
  std::optional<morvel_show_core::CheckedTransfer> store;
  if (!identity_change) {
    store = TRY(fresh_store(reply));
  }
  if (TRY(cloud_fingerprint(dir)) != before) {
    return Error("De online koppeling is intussen gewijzigd. Probeer opnieuw.");
  }

  // From here on this device changes; nothing is rolled back, and a repeated login meets
  // what is left.
  if (!identity_change) {
    if (differs) {
      TRY(services.peer->repair_authenticated_follower(pairing.code, pairing.leader));
    }
    // Locked after the peer repair and released at the end of this block, before the cloud and
    // peer calls that follow.
    auto held = services.controller->lock(kControllerBusy);
    if (!held.has_value()) {
      return Error(kControllerBusy);
    }
    TRY((*held)->import_store(*store));
  }
  // A stored link without a token that was switched off is connected and then switched off again;
  // with no stored link it stays on.
  if (!stored_token.has_value()) {
    TRY(connect_cloud(*services.cloud, std::string(code->get_string()),
                      stored_link.has_value() && !stored_link->enabled));
  }
  if (!identity_change) {
    TRY(services.peer->bootstrap(pairing.code, pairing.leader));
    // Saved after bootstrap, so a failed bootstrap does not leave the new profile behind.
    TRY(suite::save(dir, next));
  } else {
    // Without a stored profile the base came from the manifest, so there is nothing to replace and
    // the new profile is saved as the first.
    if (!existing.has_value()) {
      TRY(suite::save(dir, next));
    } else if (*base != next) {
      // Skipped when base and new profile are equal, as after a repeated change; the band-mixer
      // app is still told below.
      TRY(suite::replace_member(dir, *base, next));
    }
    const bj::value record =
        TRY(morvel_base::json::parse(suite::profile_text(next), suite::kMaxProfileBytes));
    TRY(mix(bj::object{{"op", "identity-adopt"}, {"input", bj::object{{"profile", record}}}}));
  }
  // Completion is recorded after every step that can fail the login. The refresh below comes later
  // and its result is ignored.
  TRY(client.save(bj::object{{"complete", true}, {"member", member}}));
  if (stored_link.has_value() && stored_link->enabled) {
    (void)services.cloud->api("cloud/refresh", bj::object());
  }
  return bj::object{{"state", "complete"}, {"member", member}, {"welcome", true}};
}

}  // namespace morvel_setlist_app_lib::onboarding
