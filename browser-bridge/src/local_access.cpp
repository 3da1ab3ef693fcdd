/*
 * Turns ticket text into checked grants::Claims in two stages. The readers look only at form:
 * JSON, the exact set of members and their types. LocalAccess::verify then decides whether the
 * ticket holds for this bridge, going from the claims to the certificate chain, the signer's scope
 * and finally the signature. Claims obtained through LocalAccess::claims or LocalClaims::read
 * alone have passed none of those later checks. Nothing is kept between calls, so each verify
 * starts again from the ticket, the identity it is given and the clock.
 */
#include "browser-bridge/src/local_access.h"

#include <limits>
#include <optional>
#include <utility>

#include "base/src/base64.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/protocol.h"

namespace morvel_browser_bridge::local_access {
namespace {

using morvel_base::Error;
using morvel_base::Result;
namespace record = morvel_base::record;

constexpr std::string_view kTooLarge = "Lokaal toegangsticket te groot";
constexpr std::string_view kInvalid = "Lokaal toegangsticket ongeldig";
constexpr std::string_view kNotSetUp = "Brug nog niet ingericht";
constexpr std::string_view kExpiredOrOther =
    "Lokaal toegangsticket verlopen of voor een andere band/mix";
// Returned both when the signer's scope does not cover the claims and when the ticket would
// outlive its certificate.
constexpr std::string_view kOtherUser = "Lokaal toegangsticket hoort bij een andere gebruiker";

// The order matters: LocalClaims::read fetches each value by its index here, so moving a name
// means changing the index there too.
constexpr std::string_view kClaimsFields[] = {"version",   "id",     "browser", "service",
                                              "member",    "writable", "namespace", "issuer",
                                              "issued",    "expires"};
constexpr std::string_view kTicketFields[] = {"payload", "signature", "certificate",
                                              "intermediate"};

// The claims' service, member and writable flag as the bridge's own service requires them.
bool fits_service(const LocalClaims& claims, std::string_view service) {
  // A "mix" ticket must be writable and a "setlist" ticket must not be, so a writable flag that
  // disagrees with the service refuses the ticket instead of being corrected.
  if (service == "mix") {
    return grants::in_roster(claims.member) && claims.writable;
  }
  return service == "setlist" && claims.member == "library" && !claims.writable;
}

// For "mix", a signer with role "admin" may vouch for whichever member the ticket names, another
// signer only for the member equal to its own role. Otherwise the member is not looked at here,
// because fits_service has already pinned it to "library".
bool role_allows(std::string_view service, std::string_view role, std::string_view member) {
  if (service == "mix") {
    return role == "admin" || role == member;
  }
  return role == "library";
}

// Rebuilds the signed message: label, one zero byte, then the payload unchanged. The label ties
// the signature to this use of the key, and a signer must produce exactly these bytes.
std::string ticket_text(std::string_view payload) {
  std::string text(protocol::kLocalAccessLabel);
  text.push_back('\0');
  text.append(payload);
  return text;
}

}  // namespace

Result<LocalClaims> LocalClaims::read(std::string_view payload) {
  const Result<boost::json::value> json = morvel_base::json::parse(payload, grants::kMaxPayload);
  if (!json || !json->is_object()) {
    return Error(std::string(kInvalid));
  }
  const Result<record::Fields> fields = record::Fields::read(*json, kClaimsFields, {});
  if (!fields) {
    return Error(std::string(kInvalid));
  }
  // A version of 256 fails here because it does not fit 8 bits, while 2 is read without complaint
  // and refused only in verify.
  const auto version = fields->integer<std::uint8_t>(0);
  auto id = fields->text(1);
  auto browser = fields->text(2);
  auto service = fields->text(3);
  auto member = fields->text(4);
  const auto writable = fields->boolean(5);
  auto namespace_ = fields->text(6);
  auto issuer = fields->text(7);
  const auto issued = fields->integer<std::uint64_t>(8);
  const auto expires = fields->integer<std::uint64_t>(9);
  if (!version || !id || !browser || !service || !member || !writable || !namespace_ ||
      !issuer || !issued || !expires) {
    return Error(std::string(kInvalid));
  }
  LocalClaims claims;
  claims.version = *version;
  claims.id = std::move(*id);
  claims.browser = std::move(*browser);
  claims.service = std::move(*service);
  claims.member = std::move(*member);
  claims.writable = *writable;
  claims.namespace_ = std::move(*namespace_);
  claims.issuer = std::move(*issuer);
  claims.issued = *issued;
  claims.expires = *expires;
  return claims;
}

Result<LocalAccess> LocalAccess::read(std::string_view text) {
  const Result<boost::json::value> json = morvel_base::json::parse(text, kMaxTicketText);
  if (!json) {
    return Error(std::string(kInvalid));
  }
  return read(*json);
}

Result<LocalAccess> LocalAccess::read(const boost::json::value& json) {
  if (!json.is_object()) {
    return Error(std::string(kInvalid));
  }
  const Result<record::Fields> fields = record::Fields::read(json, kTicketFields, {});
  if (!fields) {
    return Error(std::string(kInvalid));
  }
  auto payload = fields->text(0);
  auto signature = fields->text(1);
  auto certificate = fields->text(2);
  auto intermediate = fields->text(3);
  if (!payload || !signature || !certificate || !intermediate) {
    return Error(std::string(kInvalid));
  }
  return LocalAccess{std::move(*payload), std::move(*signature), std::move(*certificate),
                     std::move(*intermediate)};
}

// The payload goes in as a JSON string, not as a nested object, so reading the text back yields
// the same payload bytes and the signature still matches.
std::string LocalAccess::text() const {
  boost::json::object out;
  out.reserve(4);
  out["payload"] = payload;
  out["signature"] = signature;
  out["certificate"] = certificate;
  out["intermediate"] = intermediate;
  return morvel_base::json::record_text(out);
}

Result<LocalClaims> LocalAccess::claims() const { return LocalClaims::read(payload); }

Result<grants::Claims> LocalAccess::verify(const identity::Identity& identity) const {
  // The members are public and can be filled without read(), so the sizes are checked again before
  // any parsing or cryptography.
  if (payload.size() > grants::kMaxPayload || signature.size() > kMaxSignature ||
      certificate.size() > grants::kMaxCertificate ||
      intermediate.size() > grants::kMaxCertificate) {
    return Error(std::string(kTooLarge));
  }
  const LocalClaims ticket = TRY(claims());
  if (!identity.bundle.has_value()) {
    return Error(std::string(kNotSetUp));
  }
  const identity::Bundle& bundle = *identity.bundle;
  // One reading of the clock serves all the comparisons below. With at = 1000 and a lead of 30,
  // issued may be 1030 but not 1031, and expires must be at least 1001. The sums saturate so that
  // a huge issued value cannot wrap round to a small limit.
  const std::uint64_t at = grants::now();
  const bool fits =
      (identity.service == "mix" || identity.service == "setlist") && ticket.version == 1 &&
      ticket.service == identity.service && ticket.namespace_ == bundle.namespace_ &&
      fits_service(ticket, identity.service) &&
      ticket.issued <= grants::saturating_add(at, grants::kClockLead) && ticket.expires > at &&
      ticket.expires > ticket.issued &&
      ticket.expires <= grants::saturating_add(ticket.issued, grants::kMaxLife) &&
      morvel_base::uuid::is_uuid(ticket.id) && morvel_base::uuid::is_uuid(ticket.browser) &&
      morvel_base::uuid::is_uuid(ticket.issuer);
  if (!fits) {
    return Error(std::string(kExpiredOrOther));
  }
  // The root comes from the bridge's own bundle, while the ticket supplies only the leaf and
  // intermediate. Building the host name from the claimed issuer forces the leaf to belong to that
  // issuer; the issuer was checked to be a UUID above.
  const identity::VerifiedLeaf leaf = TRY(identity::verify_leaf_at(
      bundle.root, intermediate, certificate,
      protocol::host_name(ticket.issuer, ticket.service), grants::now()));
  if (leaf.scope.namespace_ != ticket.namespace_ || leaf.scope.service != ticket.service ||
      leaf.scope.id != ticket.issuer ||
      !role_allows(identity.service, leaf.scope.role, ticket.member)) {
    return Error(std::string(kOtherUser));
  }
  // A ticket may end in the same second as its certificate but not later: with a certificate
  // expiry of 5000, expires 5000 passes and 5001 is refused.
  const std::uint64_t certificate_expiry = TRY(identity::actual_expiry(certificate));
  if (ticket.expires > certificate_expiry) {
    return Error(std::string(kOtherUser));
  }
  // Until this succeeds the claims are only what the ticket says of itself. The key is the one
  // from the verified leaf, and the check runs over the raw payload, not over claims written out
  // again.
  TRY(identity::verify_signature(leaf.public_key, ticket_text(payload), signature));
  grants::Claims out;
  out.version = 1;
  out.id = ticket.id;
  out.browser = ticket.browser;
  out.service = ticket.service;
  if (identity.service == "mix") {
    out.member = ticket.member;
  }
  out.writable = ticket.writable;
  out.namespace_ = ticket.namespace_;
  out.issuer = ticket.issuer;
  out.issued = ticket.issued;
  out.expires = ticket.expires;
  return out;
}

Result<std::string> LocalAccess::profile_grant_header() const {
  return morvel_base::base64::encode_url(text());
}

}  // namespace morvel_browser_bridge::local_access
