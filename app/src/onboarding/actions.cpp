/*
 * Pairs this device with the band through the onboarding service. A start asks for a pairing or
 * claims an invitation and saves the service's answer with digests of the current link and
 * library; a later poll fetches the approval, compares those digests, applies the delivery, fixes
 * the device's profile and reports completion. The saved pending record connects the two: its
 * "applied" and "complete" marks let a poll that broke off go on without repeating finished work.
 * A start must therefore come before a poll. Each action runs under the activity guard taken at
 * the entry point.
 */
#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "app/src/app_config.h"
#include "app/src/onboarding/files.h"
#include "app/src/onboarding/host.h"
#include "app/src/onboarding/onboarding.h"
#include "app/src/onboarding/store.h"
#include "app/src/service_origin.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/onboarding.h"
#include "cloud/src/records.h"
#include "network/src/suite.h"

namespace morvel_setlist_app_lib::onboarding {
namespace {

namespace bj = boost::json;
namespace service = morvel_browser_bridge::onboarding;
namespace suite = morvel_network::suite;
using morvel_base::Error;

constexpr std::string_view kNewDevice = "Nieuw MORVEL-toestel";

const bj::value* member_of(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

// A missing key becomes JSON null, so the page's answers keep the same keys whatever the service
// left out.
bj::value copy_of(const bj::value& value, std::string_view key) {
  const bj::value* found = member_of(value, key);
  return found == nullptr ? bj::value(nullptr) : *found;
}

const bj::string* text_of(const bj::value& value, std::string_view key) {
  const bj::value* found = member_of(value, key);
  return found == nullptr ? nullptr : found->if_string();
}

// Counts nothing but the JSON value true: a missing key, the text "true" and the number 1 all read
// as false.
bool is_true(const bj::value& value, std::string_view key) {
  const bj::value* found = member_of(value, key);
  return found != nullptr && found->is_bool() && found->get_bool();
}

std::string device_name(const bj::value& identity) {
  const bj::string* name = text_of(identity, "name");
  return name == nullptr || name->empty() ? std::string(kNewDevice) : std::string(*name);
}

Result<bj::value> start(const Context& context, const service::Client& client,
                        const bj::value& body) {
  // Asked first, so a device that is already linked sends no request and keeps its pending record.
  if (TRY(existing(context.runtime.data_dir))) {
    return Error(
        "Dit toestel is al geldig gekoppeld. Je hoeft niet opnieuw te scannen; gegevens blijven "
        "behouden.");
  }
  const bj::value identity = TRY(device_identity(context.services.controller));
  bj::object request{{"service", "native"},
                     {"version", app_config::kVersion},
                     {"name", device_name(identity)},
                     {"platform", "macos"}};
  std::string_view action = "request";
  // With a "url" in the body the scanned invitation is claimed; without one a new request is
  // opened. An invitation of another kind than "uitnodiging" is refused before the service is
  // called.
  if (const bj::string* url = text_of(body, "url")) {
    const service::Invitation invitation = TRY(service::invitation(*url));
    if (invitation.kind != "uitnodiging") {
      return Error("Scan de persoonlijke QR op het beheertoestel");
    }
    request["invitation"] = invitation.code;
    action = "claim";
  }
  // Both digests are taken before the service is called, so a change of the link or the library
  // during the call also counts as a difference when apply compares them later.
  const std::string fingerprint = TRY(cloud_fingerprint(context.runtime.data_dir));
  const std::string revision = TRY(revision_digest(context.services.controller));
  bj::value answer = TRY(client.call(action, std::move(request)));
  bj::object record = answer.is_object() ? std::move(answer.get_object()) : bj::object();
  record["cloud_fingerprint"] = fingerprint;
  record["original_revision"] = revision;
  // Saved before the QR code is made: if a later step fails, the id is already stored and a poll
  // can still pick the request up.
  TRY(client.save(record));
  const bj::value saved(std::move(record));
  bj::object page{{"id", copy_of(saved, "id")},
                  {"state", copy_of(saved, "state")},
                  {"expires_at", copy_of(saved, "expires_at")}};
  // Without a "request" text there is nothing to show as a QR code, and the page gets the id,
  // state and expiry alone.
  const bj::string* token = text_of(saved, "request");
  if (token == nullptr) {
    return page;
  }
  const std::string svg =
      TRY(service::qr(std::string(kServiceOrigin) + "/k#toestel=" + std::string(*token)));
  page["qr"] = svg;
  const bj::object envelope =
      TRY(client.envelope("poll", bj::object{{"id", copy_of(saved, "id")}}));
  const bj::value* key = envelope.if_contains("public_key");
  // The first eight characters of the key's hash go both to the page and into the nearby
  // announcement, so the two show the same check code.
  const std::string verification =
      morvel_browser_bridge::identity::hash(key != nullptr && key->is_string()
                                                ? std::string_view(key->get_string())
                                                : std::string_view())
          .substr(0, 8);
  page["verification"] = verification;
  const bj::value* expires = member_of(saved, "expires_at");
  // Boost.JSON parses a whole number as int64 when it fits and as uint64 above that, so both are
  // accepted. A negative, fractional or missing expiry becomes 0.
  const std::uint64_t expiry =
      expires != nullptr && expires->is_uint64() ? expires->get_uint64()
      : expires != nullptr && expires->is_int64() && expires->get_int64() >= 0
          ? static_cast<std::uint64_t>(expires->get_int64())
          : 0;
  // The nearby announcement is an extra: a failed lock, no discovery or a failed advertise leaves
  // the pairing and its QR code as they are.
  if (auto slot = context.runtime.nearby->lock(); slot.has_value()) {
    if (Discovery* nearby = nearby_discovery(*slot)) {
      (void)nearby->advertise(*token, device_name(identity), verification, expiry);
    }
  }
  return page;
}

// The checks and changes of an approval, in their order: every check before the first change.
Result<void> apply(const Context& context, const service::Client& client, bj::object& pending,
                   const bj::value& delivery, const std::string& member) {
  const Services& services = context.services;
  const std::filesystem::path& dir = services.data_dir;
  const morvel_show_core::CheckedTransfer store = TRY(fresh_store(delivery));
  const bj::string* code = text_of(delivery, "code");
  if (code == nullptr) {
    return Error("Apparaatcode ontbreekt");
  }
  const std::string prefix = code_prefix();
  if (!std::string_view(*code).starts_with(prefix)) {
    return Error("Apparaatcode ongeldig");
  }
  const std::string token(std::string_view(*code).substr(prefix.size()));
  const std::string delivered = fingerprint(std::string(kServiceOrigin), token);
  const std::string current = TRY(cloud_fingerprint(dir));
  // The fingerprint of no origin and no token stands for "no link". The current link may be that
  // or the delivered one; a third value means online access of another kind, which is not
  // overwritten.
  const std::string empty = fingerprint(std::nullopt, std::nullopt);
  if (current != empty && current != delivered) {
    return Error(
        "Dit toestel heeft al online toegang. Gebruik het bandwachtwoord om die toegang te "
        "herstellen; gegevens en sleutels blijven staan.");
  }
  const bj::value record(pending);
  const bool replaced = is_true(record, "replaced");
  if (current != delivered) {
    const bj::string* seen = text_of(record, "cloud_fingerprint");
    // Past the check above, a link that differs from the delivered one can only be the empty one.
    // It is accepted if start saw no link either, or if the record marks both a cloud transition
    // and a replacement. A link that is already the delivered one skips this, which lets an
    // interrupted approval be repeated.
    const bool foreseen = (is_true(record, "cloud_transition") && replaced && current == empty) ||
                          (seen != nullptr && *seen == current);
    if (!foreseen) {
      return Error(
          "De bestaande koppeling is intussen veranderd. Niets vervangen; start zo nodig een "
          "nieuwe koppeling.");
    }
  }
  const std::string revision = TRY(revision_digest(services.controller));
  // A replaced record is held against "replacement_revision", another against the
  // "original_revision" that start stored. A record without the text is refused just like a
  // changed library.
  const bj::string* expected =
      text_of(record, replaced ? "replacement_revision" : "original_revision");
  if (expected == nullptr || *expected != revision) {
    return Error(replaced ? "De bibliotheek is na de onderbreking gewijzigd. Niets opnieuw "
                            "gewist; laat Beheer de koppeling controleren."
                          : "De bibliotheek is sinds het koppelverzoek gewijzigd. Niets gewist; "
                            "start een nieuwe koppeling.");
  }
  const bj::value* pairing = member_of(delivery, "pairing");
  const bj::string* band = pairing == nullptr ? nullptr : text_of(*pairing, "code");
  if (band == nullptr) {
    return Error("Bandkoppeling ontbreekt");
  }
  // A band code was found, so pairing is not null here.
  const bj::string* leader = text_of(*pairing, "leader");
  if (leader == nullptr) {
    return Error("Leider ontbreekt");
  }
  const morvel_cloud::Pairing band_pairing{std::string(*band), std::string(*leader)};
  TRY(morvel_cloud::Pairing::validate(band_pairing));
  // A device that answers must name the same band code; an answer without a code text is refused
  // too.
  if (const Result<bj::value> own = services.peer->api("peer/code", bj::object());
      own.has_value()) {
    const bj::string* own_code = text_of(*own, "code");
    if (own_code == nullptr || *own_code != *band) {
      return Error("Dit toestel hoort bij een andere lokale bandkoppeling. Niets vervangen.");
    }
  }
  // Read before the changes begin, because the old enabled setting is needed again after the new
  // link is made.
  const CloudFile old_link = read_cloud_file(dir);
  if (old_link.problem != CloudFile::Problem::None) {
    return Error("Bestaande online instelling niet leesbaar");
  }

  services.cloud->suspend(true);
  // The steps run in a lambda so that an early return from TRY leaves only the lambda, and the
  // cloud is resumed below on failure as well as on success.
  Result<void> applied = [&]() -> Result<void> {
    {
      // The controller lock covers the import alone and is released at the end of this block,
      // before the cloud and peer calls.
      auto held = services.controller->lock(kControllerBusy);
      if (!held.has_value()) {
        return Error(kControllerBusy);
      }
      TRY((*held)->import_store(store));
    }
    if (current != delivered) {
      TRY(services.cloud->api("cloud/connect", bj::object{{"code", *code}}));
      // Online use that was switched off stays off: with an old link whose enabled is false, the
      // connect is followed by a settings call that sets false again.
      if (old_link.config.has_value() && !old_link.config->enabled) {
        TRY(services.cloud->api("cloud/settings", bj::object{{"enabled", false}}));
      }
    }
    TRY(services.peer->bootstrap(band_pairing.code, band_pairing.leader));
    TRY(private_save(
        dir, kMemberFileName,
        bj::object{{"applied", true}, {"id", copy_of(record, "id")}, {"member", member}}));
    // Set after the import, link, band pairing and member file have all succeeded. A failure
    // earlier leaves the mark unset, so the next poll goes through every check again. The change
    // is made in the caller's object, which poll later saves with "complete" added.
    pending["applied"] = true;
    pending["member"] = member;
    TRY(client.save(pending));
    return {};
  }();
  services.cloud->suspend(false);
  return applied;
}

Result<bj::value> poll(const Context& context, const service::Client& client) {
  const std::filesystem::path& dir = context.runtime.data_dir;
  const bj::value stored = TRY(client.pending());
  // A member login completes without a request id: its record counts as complete too.
  if (is_true(stored, "complete")) {
    return bj::object{
        {"state", "complete"}, {"member", copy_of(stored, "member")}, {"welcome", true}};
  }
  const bj::string* id = text_of(stored, "id");
  if (id == nullptr) {
    return Error("Start eerst het koppelen");
  }
  const bj::value answer = TRY(client.call("poll", bj::object{{"id", *id}}));
  const bj::string* state = text_of(answer, "state");
  // Until the state is "approved" the service's state is passed to the page and nothing on the
  // device changes.
  if (state == nullptr || *state != "approved") {
    return bj::object{
        {"id", *id}, {"state", copy_of(answer, "state")}, {"member", copy_of(answer, "member")}};
  }
  const bj::value delivery = copy_of(answer, "delivery");
  const bj::string* delivered = text_of(delivery, "member");
  if (delivered == nullptr) {
    return Error("Bandlid ontbreekt");
  }
  const std::string member(*delivered);
  const std::optional<suite::Profile> profile = TRY(suite::load(dir));
  // An existing profile passes only if both member and device id match, as they do when an earlier
  // poll saved it but broke off before completion.
  if (profile.has_value() && (profile->member != member || profile->device_id != *id)) {
    return Error(
        "Dit toestel heeft al een vaste bandidentiteit. Gebruik het bandwachtwoord om de "
        "bestaande toegang te herstellen.");
  }
  const std::optional<bj::value> member_file = TRY(member_for_check(dir));
  if (member_file.has_value()) {
    const bj::string* named = text_of(*member_file, "member");
    if (named != nullptr && *named != member) {
      return Error(kOtherMember);
    }
  }
  // The id was found in it, so stored is certain to be an object. This working copy collects the
  // marks.
  bj::object pending = stored.get_object();
  if (!is_true(stored, "applied")) {
    TRY(apply(context, client, pending, delivery, member));
  }
  const bj::value identity = TRY(device_identity(context.services.controller));
  const bj::string* installation = text_of(identity, "id");
  if (installation == nullptr) {
    return Error("Toestelidentiteit ontbreekt");
  }
  suite::Profile fixed;
  fixed.namespace_ = "morvel";
  fixed.member = member;
  fixed.installation_id = std::string(*installation);
  fixed.device_id = std::string(*id);
  TRY(suite::save(dir, fixed));
  // Computed again after the import, so the service is told the digest of the library as it now
  // stands.
  const std::string revision = TRY(revision_digest(context.services.controller));
  TRY(client.call("complete", bj::object{{"id", *id},
                                         {"cleaned", true},
                                         {"revision", revision},
                                         {"version", app_config::kVersion}}));
  // Marked locally only after the service accepted the completion; if that call fails, the next
  // poll asks again and skips apply because "applied" is saved.
  pending["complete"] = true;
  TRY(client.save(pending));
  // Ends the nearby announcement, which has no use once the pairing is complete.
  if (auto slot = context.runtime.nearby->lock(); slot.has_value() && **slot != nullptr) {
    (**slot)->withdraw();
  }
  return bj::object{{"state", "complete"}, {"member", member}, {"welcome", true}};
}

Result<bj::value> local_status(const Context& context, const service::Client& client) {
  const bj::value pending = TRY(client.pending());
  const bj::value status = TRY(context.services.cloud->status());
  const bj::value identity = TRY(device_identity(context.services.controller));
  const bj::string* installation = text_of(identity, "id");
  if (installation == nullptr) {
    return Error("Toestelidentiteit ontbreekt");
  }
  const std::optional<suite::Profile> profile =
      TRY(existing_profile(context.runtime.data_dir, *installation));
  const bj::string* error = text_of(status, "error");
  // A withdrawn or expired link is recognised by the Dutch words "ingetrokken" and "verlopen" in
  // the error text, in lower case. Rewording those messages would make such a link count as
  // configured again.
  const bool revoked =
      error != nullptr && (std::string_view(*error).find("ingetrokken") != std::string_view::npos ||
                           std::string_view(*error).find("verlopen") != std::string_view::npos);
  return bj::object{
      {"configured", is_true(status, "configured") && !revoked},
      {"host", false},
      {"host_candidate", !revoked && context.services.cloud->bridge_token().has_value()},
      {"host_revision", copy_of(status, "generation")},
      {"pending", copy_of(pending, "id")},
      {"complete", copy_of(pending, "complete")},
      {"member", profile.has_value() ? bj::value(profile->member) : bj::value(nullptr)}};
}

}  // namespace

Result<bj::value> onboarding_api(const Context& context, std::uint64_t epoch,
                                 std::string_view action, const bj::value& body) {
  // Held until the action returns; if the guard is refused, its error is the answer and no action
  // runs.
  const auto held = TRY(context.activity->serialized_guard(*context.runtime.lock, epoch));
  const service::Client client(context.runtime.data_dir);
  if (action == "start") {
    return start(context, client, body);
  }
  if (action == "poll") {
    return poll(context, client);
  }
  if (action == "local-status") {
    return local_status(context, client);
  }
  if (action == "host") {
    return host(context, body);
  }
  if (action == "login") {
    return login(context.services, body);
  }
  if (action == "identity-change") {
    return change_identity(context.services, body);
  }
  return Error("Onbekende onboardingactie");
}

}  // namespace morvel_setlist_app_lib::onboarding
