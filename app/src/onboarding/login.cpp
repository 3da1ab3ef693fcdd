/*
 * Logs this device in with a band member's name and password, or changes its fixed member, in two
 * phases. The first reads the device's state, calls the service and checks the whole reply without
 * changing local state; the second applies it to the band link, library, online link and stored
 * identity. Device carries the state read at the start through both phases, and the online link's
 * fingerprint is compared just before the first local change. The second phase stops at the first
 * failure and leaves the finished steps in place.
 */
#include "app/src/onboarding/login.h"

#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "app/src/app_config.h"
#include "app/src/onboarding/files.h"
#include "app/src/onboarding/store.h"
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

// Counted in bytes of the JSON string, not characters: 256 bytes pass, 257 are refused, and
// accented letters in UTF-8 take more than one.
constexpr std::size_t kMaxPasswordBytes = 256;
constexpr std::string_view kForeignOrigin =
    "De bestaande toegang heeft een andere herkomst. Niets vervangen.";
constexpr std::string_view kNotThisDevice = "De ontvangen toegang hoort niet bij dit toestel";

std::string text_or_empty(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  const bj::value* found = object == nullptr ? nullptr : object->if_contains(key);
  return found != nullptr && found->is_string() ? std::string(found->get_string()) : "";
}

// The pointer refers into `value`, so it is valid only while that value lives unchanged; null
// stands for both a non-object and a missing key.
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
  // The exact length is checked first, so the loop below covers precisely the 64 characters after
  // the prefix.
  if (!token.has_value() || token->size() != prefix.size() + 64 || !token->starts_with(prefix)) {
    return false;
  }
  for (std::size_t i = prefix.size(); i < token->size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>((*token)[i]))) {
      return false;
    }
  }
  return true;
}

// The revision comes from the stored identity, not from the reply: with revision 3 stored the
// result has 3, and with nothing stored 0. Missing or non-string reply members become empty
// strings here and are left to check_delivery, so call that before using the result.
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
  // The page states which name it believes is current, so that a change based on an outdated page
  // can be noticed below.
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
  // The stored identity is preferred. Without one, the base is recovered from the online manifest,
  // which needs a stored token of the right form and an online link to this service.
  if (existing.has_value()) {
    base = *existing;
  } else {
    const std::optional<std::string> token =
        stored.has_value() ? stored->token : std::optional<std::string>();
    if (!token_form(token)) {
      return Error(
          "De bestaande online toegang ontbreekt. Open Diredadi; er is niets opnieuw aangemeld.");
    }
    // Dereferencing `stored` is valid here because token_form has just refused an empty token, and
    // the token is empty whenever `stored` is.
    if (stored->origin != std::optional<std::string>(std::string(kServiceOrigin))) {
      return Error(kForeignOrigin);
    }
    const bj::value manifest = TRY(get("manifest", *token, kMaxManifestBytes));
    base = TRY(suite::recover_change_base(manifest, installation, before));
  }
  // The base may already carry the new name, so that a change that stopped halfway can be
  // repeated. Going from A to B, a base of A or B passes and a base of C is refused.
  if (base.member != member && base.member != before) {
    return Error("De naam is intussen gewijzigd. Vernieuw Wie ben ik.");
  }
  // The mixer app is asked before the service is, so its refusal stops the change while nothing
  // has been altered.
  TRY(mix(bj::object{{"op", "identity-check"},
                     {"input", bj::object{{"expected", before}, {"member", member}}}}));
  return base;
}

// Links the online library with `code` under a suspended cloud service, switched off again
// when the stored link was off; the service resumes whatever happens.
Result<void> connect_cloud(morvel_cloud::Service& cloud, const std::string& code,
                           bool switched_off) {
  cloud.suspend(true);
  // The result is kept instead of returned through TRY, because an early return would skip
  // suspend(false) and leave the cloud service suspended.
  Result<bj::value> done = cloud.api("cloud/connect", bj::object{{"code", code}});
  if (done.has_value() && switched_off) {
    // Switching off happens while the service is still suspended, so it resumes with the setting
    // already restored. This step is skipped when connecting failed, and its own error replaces
    // the earlier success.
    done = cloud.api("cloud/settings", bj::object{{"enabled", false}});
  }
  cloud.suspend(false);
  if (!done.has_value()) {
    return Error(std::move(done).error());
  }
  return {};
}

// The member and band password of the request.
struct Credentials {
  std::string member;
  std::string password;
};

// The name is checked before the password, so a request lacking both is answered with the sentence
// about the name.
Result<Credentials> credentials(const bj::value& body) {
  const bj::value* chosen = member_of(body, "member");
  if (!roster_text(chosen)) {
    return Error("Kies je naam");
  }
  const bj::value* password = member_of(body, "password");
  if (password == nullptr || !password->is_string() || password->get_string().empty() ||
      password->get_string().size() > kMaxPasswordBytes) {
    return Error("Vul het bandwachtwoord in");
  }
  return Credentials{std::string(chosen->get_string()), std::string(password->get_string())};
}

// What this device holds before the native login, read once and checked again before the
// first change.
struct Device {
  std::string installation;  // The device identity's id.
  std::string name;          // Its name; may be empty.
  std::string fingerprint;   // Of the online link, as cloud_fingerprint() gives it.
  // Empty when no link is stored. A link can be present yet switched off, which link_cloud has to
  // preserve.
  std::optional<morvel_cloud::Config> stored_link;
  // Copied out of stored_link; its presence decides whether the login sends an existing token and
  // whether link_cloud does anything.
  std::optional<std::string> stored_token;
  std::optional<suite::Profile> existing;  // The stored band identity of this installation.
};

// Gathers the state without changing it. Any part that cannot be read stops the caller before it
// contacts the service to log in.
Result<Device> read_device(const Services& services) {
  const std::filesystem::path& dir = services.data_dir;
  const bj::value identity = TRY(device_identity(services.controller));
  Device device;
  device.installation = text_or_empty(identity, "id");
  if (const bj::value* id = member_of(identity, "id"); id == nullptr || !id->is_string()) {
    return Error("Toestelidentiteit ontbreekt");
  }
  device.name = text_or_empty(identity, "name");
  // The fingerprint must be taken before the link is read. If the link changes between the two
  // reads, the later comparison sees a different fingerprint and stops; in the opposite order that
  // change would go unnoticed.
  device.fingerprint = TRY(cloud_fingerprint(dir));
  CloudFile cloud_file = read_cloud_file(dir);
  if (cloud_file.problem != CloudFile::Problem::None) {
    return Error("Bestaande online toegang niet leesbaar; niets vervangen");
  }
  device.stored_link = std::move(cloud_file.config);
  device.stored_token =
      device.stored_link.has_value() ? device.stored_link->token : std::optional<std::string>();
  device.existing = TRY(existing_profile(dir, device.installation));
  return device;
}

// The signed native login with the band password; a stored online link goes with it as
// "existing_token". `expected_member` turns it into the change of the fixed member.
Result<bj::value> native_login(const morvel_browser_bridge::onboarding::Client& client,
                               const Credentials& given, const Device& device,
                               const bj::value* expected_member) {
  bj::object request;
  request["password"] = given.password;
  request["member"] = given.member;
  // A device without a name of its own is announced under the member's name.
  request["name"] = device.name.empty() ? given.member : device.name;
  request["platform"] = "macos";
  request["version"] = app_config::kVersion;
  request["installation_id"] = device.installation;
  if (device.stored_token.has_value()) {
    // Compared before the token is put in the request, so a token belonging to another origin is
    // not sent to this service.
    if (device.stored_link->origin != std::optional<std::string>(std::string(kServiceOrigin))) {
      return Error(kForeignOrigin);
    }
    request["existing_token"] = *device.stored_token;
  }
  // A null pointer means a plain login. The identity change must therefore pass a value known to
  // exist, which change_base ensures by running first and refusing a missing expected name.
  if (expected_member != nullptr) {
    request["change_member"] = true;
    request["expected_member"] = *expected_member;
  }
  return client.call("native-login", std::move(request));
}

// The delivered band identity is a whole one, of this installation and the chosen member.
Result<void> check_delivery(const suite::Profile& next, const Credentials& given,
                            const Device& device) {
  // Validation comes first, since the profile was filled from reply members that may have been
  // absent. The comparison then ties the reply to this installation and to the name that was asked
  // for.
  TRY(suite::Profile::validate(next));
  if (next.installation_id != device.installation || next.member != given.member) {
    return Error(kNotThisDevice);
  }
  return {};
}

// The access the native login answered: the band pairing (and whether the band link holds
// another code) and the online link's code with its token.
struct Access {
  morvel_cloud::Pairing pairing;
  bool pairing_differs = false;
  std::string code;
};

// Reads and compares only, so it belongs before the first change. The stored token, if there is
// one, must equal the delivered one: an existing online link is kept, not replaced.
Result<Access> access_of(const Services& services, const bj::value& reply, const Device& device) {
  const bj::value* pairing_value = member_of(reply, "pairing");
  // A null value stands in for a missing pairing, so both texts become empty and Pairing::validate
  // judges them like any other delivered pairing.
  const bj::value no_pairing;
  Access access;
  access.pairing = morvel_cloud::Pairing{
      text_or_empty(pairing_value == nullptr ? no_pairing : *pairing_value, "code"),
      text_or_empty(pairing_value == nullptr ? no_pairing : *pairing_value, "leader")};
  TRY(morvel_cloud::Pairing::validate(access.pairing));
  const Result<bj::value> band = services.peer->api("peer/code", bj::object());
  // When the current band code cannot be obtained, the pairing does not count as different, and
  // login skips the repair step.
  access.pairing_differs = band.has_value() && text_or_empty(*band, "code") != access.pairing.code;
  const bj::value* code = member_of(reply, "code");
  if (code == nullptr || !code->is_string()) {
    return Error("Toegang ontbreekt");
  }
  const std::string prefix = code_prefix();
  if (!std::string_view(code->get_string()).starts_with(prefix)) {
    return Error("Onbekende koppelherkomst");
  }
  // The code is the prefix followed by the token. Cutting off the prefix leaves the part that can
  // be compared with the stored token, while the full code is kept for connecting.
  const std::string token(std::string_view(code->get_string()).substr(prefix.size()));
  if (device.stored_token.has_value() && *device.stored_token != token) {
    return Error("De bestaande online sleutel is gewijzigd. Niets vervangen.");
  }
  access.code = std::string(code->get_string());
  return access;
}

// The last check before this device changes: the online link is as it was read.
Result<void> link_unchanged(const Services& services, const Device& device) {
  // The service calls take time in which the link may be altered elsewhere. Comparing fingerprints
  // catches that, but only up to this moment, so call it directly before the first change.
  const std::string now = TRY(cloud_fingerprint(services.data_dir));
  if (now != device.fingerprint) {
    return Error("De online koppeling is intussen gewijzigd. Probeer opnieuw.");
  }
  return {};
}

// Links the online library when this device had no link yet.
Result<void> link_cloud(const Services& services, const Access& access, const Device& device) {
  // A stored token means the link exists and access_of has found it equal to the delivered one, so
  // there is nothing to connect.
  if (device.stored_token.has_value()) {
    return {};
  }
  // A link may be stored without a token. If it was switched off, it is switched off again after
  // connecting.
  return connect_cloud(*services.cloud, access.code,
                       device.stored_link.has_value() && !device.stored_link->enabled);
}

// The end both share: onboarding complete for `member`, a refresh of an enabled online link.
Result<bj::value> complete(const Services& services,
                           const morvel_browser_bridge::onboarding::Client& client,
                           const Credentials& given, const Device& device) {
  // Completion is recorded only after the caller's other steps have succeeded, so an interrupted
  // run is not marked as complete.
  TRY(client.save(bj::object{{"complete", true}, {"member", given.member}}));
  // This tests the link as it was before the login, so a device linked just now gets no extra
  // refresh here. The refresh result is dropped: a failure there does not undo a finished
  // onboarding.
  if (device.stored_link.has_value() && device.stored_link->enabled) {
    (void)services.cloud->api("cloud/refresh", bj::object());
  }
  return bj::object{{"state", "complete"}, {"member", given.member}, {"welcome", true}};
}

}  // namespace

// The lock is held until the controller has produced its result. A caller must not already hold
// it, or the call may be refused as busy.
Result<bj::value> device_identity(const SharedController& controller) {
  auto held = controller->lock(kControllerBusy);
  if (!held.has_value()) {
    return Error(kControllerBusy);
  }
  return (*held)->device_identity();
}

// Takes the controller lock for this one call, like device_identity, so two successive calls may
// see different revisions.
Result<std::string> revision_digest(const SharedController& controller) {
  auto held = controller->lock(kControllerBusy);
  if (!held.has_value()) {
    return Error(kControllerBusy);
  }
  return (*held)->revision_digest();
}

// Checks everything that can be checked locally before the password leaves the device, then checks
// the reply, then applies it. It sets up a first identity or repeats a login for the same member;
// another member is refused, since that goes through change_identity.
Result<bj::value> login(const Services& services, const bj::value& body) {
  const std::filesystem::path& dir = services.data_dir;
  const morvel_browser_bridge::onboarding::Client client(dir);
  const Credentials given = TRY(credentials(body));
  // Two places can name the member: the stored band identity and the member file. Either one
  // holding another name stops the login, while an absent one does not object.
  const std::optional<suite::Profile> stored = TRY(suite::load(dir));
  if (stored.has_value() && stored->member != given.member) {
    return Error(kOtherMember);
  }
  const std::optional<bj::value> member_file = TRY(member_for_check(dir));
  if (member_file.has_value()) {
    const bj::value* named = member_of(*member_file, "member");
    if (named != nullptr && named->is_string() && named->get_string() != given.member) {
      return Error(kOtherMember);
    }
  }
  const Device device = TRY(read_device(services));

  const bj::value reply = TRY(native_login(client, given, device, nullptr));
  const suite::Profile next = profile_from_reply(reply, device.existing);
  TRY(check_delivery(next, given, device));
  // Loaded a second time because the identity may have been stored or changed while the service
  // call ran. None at all is fine, but one that differs from the delivered identity stops the
  // login.
  if (const std::optional<suite::Profile> again = TRY(suite::load(dir));
      again.has_value() && *again != next) {
    return Error("De vaste bandidentiteit is intussen gewijzigd. Niets vervangen.");
  }
  const Access access = TRY(access_of(services, reply, device));
  // The delivered library is checked while stopping still costs nothing; importing it comes later.
  const morvel_show_core::CheckedTransfer store = TRY(fresh_store(reply));
  TRY(link_unchanged(services, device));

  // From here on this device changes; nothing is rolled back, and a repeated login meets
  // what is left.
  if (access.pairing_differs) {
    TRY(services.peer->repair_authenticated_follower(access.pairing.code, access.pairing.leader));
  }
  {
    // The inner block releases the controller before the online link and the band link are set up,
    // so those calls do not run under its lock.
    auto held = services.controller->lock(kControllerBusy);
    if (!held.has_value()) {
      return Error(kControllerBusy);
    }
    TRY((*held)->import_store(store));
  }
  TRY(link_cloud(services, access, device));
  TRY(services.peer->bootstrap(access.pairing.code, access.pairing.leader));
  // Stored after the import and both links, so a failure in any of them leaves the stored identity
  // as it was.
  TRY(suite::save(dir, next));
  return complete(services, client, given, device);
}

// Moves this installation from its current fixed member to another, keeping its device id. Unlike
// login, it imports no library and does not touch the band pairing; it replaces the stored
// identity and has the mixer app adopt it.
Result<bj::value> change_identity(const Services& services, const bj::value& body) {
  const std::filesystem::path& dir = services.data_dir;
  const morvel_browser_bridge::onboarding::Client client(dir);
  const Credentials given = TRY(credentials(body));
  TRY(member_for_check(dir));  // An unreadable member file stops the change as it stops a login.
  const Device device = TRY(read_device(services));
  // Must run before native_login: it checks the expected name and the confirmation, and settles
  // the base against which the reply is judged.
  const suite::Profile base = TRY(
      change_base(body, given.member, device.installation, device.stored_link, device.existing));

  const bj::value reply =
      TRY(native_login(client, given, device, member_of(body, "expected_member")));
  const suite::Profile next = TRY(suite::member_change_delivery(
      base, reply, given.member, device.stored_token, std::string(kServiceOrigin)));
  TRY(check_delivery(next, given, device));
  // A change of name must keep the same device, so a reply for another device id is refused even
  // when the installation matches.
  if (base.device_id != next.device_id) {
    return Error(kNotThisDevice);
  }
  const Access access = TRY(access_of(services, reply, device));
  TRY(link_unchanged(services, device));

  // From here on this device changes; nothing is rolled back, and a repeated change meets
  // what is left.
  TRY(link_cloud(services, access, device));
  // With no stored identity the new one is saved directly. Otherwise replace_member gets both the
  // base and the new profile, and when they are already equal, as after a repeated change, nothing
  // is written.
  if (!device.existing.has_value()) {
    TRY(suite::save(dir, next));
  } else if (base != next) {
    TRY(suite::replace_member(dir, base, next));
  }
  // The profile is turned into its text and parsed back, so the mixer app receives the same fields
  // that profile_text writes.
  const bj::value record =
      TRY(morvel_base::json::parse(suite::profile_text(next), suite::kMaxProfileBytes));
  // Comes after the local save, so a failure here leaves this device with the new name but not
  // marked complete. A repeat is let through by change_base, because the base then already has the
  // chosen name.
  TRY(mix(bj::object{{"op", "identity-adopt"}, {"input", bj::object{{"profile", record}}}}));
  return complete(services, client, given, device);
}

}  // namespace morvel_setlist_app_lib::onboarding
