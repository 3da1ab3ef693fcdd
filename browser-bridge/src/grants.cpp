/*
 * Issues browser grants, checks them and checks a browser's proof of its key. issue() fills Claims
 * from the bridge's identity and bundle, turns them into text once and signs that text, which the
 * grant then carries along. verify() goes the other way: it parses the payload, holds the claims
 * against the local identity, then checks the certificates and the signature before it returns the
 * claims. prove() takes those claims, so verify() has to come first. No state is kept between
 * calls; the identity is passed in and the time is read from now().
 */
#include "browser-bridge/src/grants.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/src/base64.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/activity.h"
#include "browser-bridge/src/protocol.h"

namespace morvel_browser_bridge::grants {
namespace {

using morvel_base::Error;
using morvel_base::Result;
namespace record = morvel_base::record;

constexpr std::string_view kNoCertificate = "Haal eerst het brugcertificaat op";
constexpr std::string_view kBrowserKeyInvalid = "Browsersleutel ongeldig";
constexpr std::string_view kBrowserInvalid = "Browseridentiteit ongeldig";
constexpr std::string_view kMixOnSetlist = "Mixrechten horen niet bij de Diredadi-koppeling";
constexpr std::string_view kMemberRefused = "Koppel alleen de toegestane persoonlijke mix";
constexpr std::string_view kIssueFailed = "Browsertoegang mislukt";
constexpr std::string_view kTooLarge = "Toegangspakket te groot";
constexpr std::string_view kClaimsInvalid = "Browsertoegang ongeldig";
constexpr std::string_view kNotSetUp = "Brug nog niet ingericht";
constexpr std::string_view kExpiredOrOther = "Browsertoegang verlopen of voor een andere band/app";
constexpr std::string_view kOtherRights = "Browserrechten horen bij een andere mix of app";

// Claims::read() fetches the fields by their position in this list, so a change of order must be
// made in both; the names must also match those written by Claims::payload().
constexpr std::string_view kClaimsFields[] = {"version", "id",       "browser", "public_key",
                                              "service", "member",   "writable", "namespace",
                                              "issuer",  "issued",   "expires"};
constexpr std::string_view kGrantFields[] = {"payload", "signature", "certificate",
                                             "intermediate"};

// The decoded browser key when it is strict base64; the size and form are checked apart.
std::optional<std::vector<std::uint8_t>> browser_key(std::string_view public_key) {
  return morvel_base::base64::decode(public_key);
}

// An uncompressed P-256 point is the byte 0x04 followed by two coordinates of 32 bytes, 65 in all.
// This tests the form only, not whether the point lies on the curve.
bool uncompressed_point(const std::vector<std::uint8_t>& key) {
  return key.size() == 65 && key[0] == 0x04;
}

// The member rules of both issue and verify: a setlist link has no member; a mix link has a
// roster member that the bridge role allows.
enum class MemberRule { Fits, MemberOnSetlist, Refused };
// For a mix the role "admin" may link any roster member, while another role may link only the
// member of the same name. The role is a parameter because issue() takes it from its own bundle
// and verify() from the grant's certificate.
MemberRule member_rule(std::string_view service, const std::optional<std::string>& member,
                       std::string_view role) {
  if (service == "setlist") {
    return member.has_value() ? MemberRule::MemberOnSetlist : MemberRule::Fits;
  }
  if (service == "mix") {
    if (!member.has_value() || !in_roster(*member) || (role != "admin" && role != *member)) {
      return MemberRule::Refused;
    }
  }
  return MemberRule::Fits;
}

// Both issue() and verify() build the signed bytes here, so a change to the layout makes every
// grant already handed out fail its signature check.
std::string grant_text(std::string_view payload) {
  std::string text(protocol::kGrantLabel);
  text.push_back('\0');
  text.append(payload);
  return text;
}

}  // namespace

bool in_roster(std::string_view member) {
  return std::find(std::begin(kRoster), std::end(kRoster), member) != std::end(kRoster);
}

std::uint64_t now() { return activity::wall(); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts from the maximum because the sum itself could wrap: the maximum less 1,
  // plus 5, would come out as 3 and make a far moment look long past.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

Result<Claims> Claims::read(std::string_view payload) {
  const Result<boost::json::value> json = morvel_base::json::parse(payload, kMaxPayload);
  if (!json || !json->is_object()) {
    return Error(std::string(kClaimsInvalid));
  }
  const Result<record::Fields> fields = record::Fields::read(*json, kClaimsFields, {});
  if (!fields) {
    return Error(std::string(kClaimsInvalid));
  }
  const auto version = fields->integer<std::uint8_t>(0);
  auto id = fields->text(1);
  auto browser = fields->text(2);
  auto public_key = fields->text(3);
  auto service = fields->text(4);
  // Two levels of optional: an empty outer one means the field could not be read and refuses the
  // claims, while an empty inner one is a valid grant without a member.
  auto member = fields->optional_text(5);
  const auto writable = fields->boolean(6);
  auto namespace_ = fields->text(7);
  auto issuer = fields->text(8);
  const auto issued = fields->integer<std::uint64_t>(9);
  const auto expires = fields->integer<std::uint64_t>(10);
  if (!version || !id || !browser || !public_key || !service || !member || !writable ||
      !namespace_ || !issuer || !issued || !expires) {
    return Error(std::string(kClaimsInvalid));
  }
  Claims claims;
  claims.version = *version;
  claims.id = std::move(*id);
  claims.browser = std::move(*browser);
  claims.public_key = std::move(*public_key);
  claims.service = std::move(*service);
  claims.member = std::move(*member);
  claims.writable = *writable;
  claims.namespace_ = std::move(*namespace_);
  claims.issuer = std::move(*issuer);
  claims.issued = *issued;
  claims.expires = *expires;
  return claims;
}

std::string Claims::payload() const {
  boost::json::object out;
  out.reserve(11);
  out["version"] = version;
  out["id"] = id;
  out["browser"] = browser;
  out["public_key"] = public_key;
  out["service"] = service;
  out["member"] = morvel_base::record::optional_json(member);
  out["writable"] = writable;
  out["namespace"] = namespace_;
  out["issuer"] = issuer;
  out["issued"] = issued;
  out["expires"] = expires;
  return morvel_base::json::record_text(out);
}

// Refuses before anything is signed: no bundle, a key that is not base64 or not a point, a browser
// id that is not a UUID, or a member the role does not allow. The version is left at its default,
// and verify() accepts only 1.
Result<Grant> Grant::issue(const identity::Identity& identity, std::string_view browser,
                           std::string_view public_key, const std::optional<std::string>& member,
                           bool writable) {
  if (!identity.bundle.has_value()) {
    return Error(std::string(kNoCertificate));
  }
  const identity::Bundle& bundle = *identity.bundle;
  const std::optional<std::vector<std::uint8_t>> key = browser_key(public_key);
  if (!key) {
    return Error(std::string(kBrowserKeyInvalid));
  }
  if (!uncompressed_point(*key) || !morvel_base::uuid::is_uuid(browser)) {
    return Error(std::string(kBrowserInvalid));
  }
  switch (member_rule(identity.service, member, bundle.role)) {
    case MemberRule::MemberOnSetlist:
      return Error(std::string(kMixOnSetlist));
    case MemberRule::Refused:
      return Error(std::string(kMemberRefused));
    case MemberRule::Fits:
      break;
  }
  Claims claims;
  claims.id = morvel_base::uuid::new_v4();
  claims.browser = std::string(browser);
  claims.public_key = std::string(public_key);
  claims.service = identity.service;
  claims.member = member;
  claims.writable = writable;
  claims.namespace_ = bundle.namespace_;
  claims.issuer = identity.id;
  claims.issued = now();
  // The bundle's expiry counts in thousandths of the unit used here. The division rounds down, so
  // 5999 becomes 5 and the grant does not outlast the certificate by a fraction.
  claims.expires = std::min(saturating_add(now(), kMaxLife), bundle.expires_at / 1000);
  std::string payload = claims.payload();
  if (payload.empty()) {
    return Error(std::string(kIssueFailed));
  }
  std::string signature = TRY(identity.sign(grant_text(payload)));
  // The grant keeps the very string that was signed; writing the claims out again later could give
  // other bytes and break the signature.
  return Grant{std::move(payload), std::move(signature), bundle.certificate, bundle.intermediate};
}

// The sizes are checked before any parsing. The claims are used ahead of the signature check
// because the issuer they name decides which host the certificate must be for; they reach the
// caller only once every check has passed.
Result<Claims> Grant::verify(const identity::Identity& identity) const {
  if (payload.size() > kMaxPayload || certificate.size() > kMaxCertificate ||
      intermediate.size() > kMaxCertificate) {
    return Error(std::string(kTooLarge));
  }
  Claims claims = TRY(Claims::read(payload));
  if (!identity.bundle.has_value()) {
    return Error(std::string(kNotSetUp));
  }
  const identity::Bundle& bundle = *identity.bundle;
  const std::uint64_t at = now();
  // A grant ends at its expiry itself: at time 1000 one with expires 1000 is refused and one with
  // 1001 passes. The issue time may lie ahead by at most kClockLead, for clocks that differ, and a
  // lifetime beyond kMaxLife is refused even when properly signed.
  if (claims.version != 1 || claims.namespace_ != bundle.namespace_ ||
      claims.service != identity.service || claims.issued > saturating_add(at, kClockLead) ||
      claims.expires <= at || claims.expires > saturating_add(claims.issued, kMaxLife) ||
      !morvel_base::uuid::is_uuid(claims.id) || !morvel_base::uuid::is_uuid(claims.browser)) {
    return Error(std::string(kExpiredOrOther));
  }
  // The root comes from this bridge's own bundle, while the intermediate and the leaf come with
  // the grant, so a grant cannot bring its own root.
  const identity::VerifiedLeaf leaf =
      TRY(identity::verify_leaf_at(bundle.root, intermediate, certificate,
                                   protocol::host_name(claims.issuer, claims.service), now()));
  // What the claims say about their issuer must equal what its certificate says, and the member is
  // judged by the role in that certificate, not by the role of the bridge doing the check.
  if (leaf.scope.namespace_ != claims.namespace_ || leaf.scope.service != claims.service ||
      leaf.scope.id != claims.issuer ||
      member_rule(claims.service, claims.member, leaf.scope.role) != MemberRule::Fits) {
    return Error(std::string(kOtherRights));
  }
  // Checked over the payload as received, not over claims.payload(), whose text might differ while
  // meaning the same.
  TRY(identity::verify_signature(leaf.public_key, grant_text(payload), signature));
  const std::optional<std::vector<std::uint8_t>> key = browser_key(claims.public_key);
  if (!key || !uncompressed_point(*key)) {
    return Error(std::string(kBrowserKeyInvalid));
  }
  return claims;
}

// The text is the label, bridge, epoch, nonce and payload hash with a NUL between each, so bridge
// "a" with epoch "bc" differs from "ab" with "c". The hash ties a proof to one grant: it does not
// fit another grant of the same browser key.
std::string Grant::challenge(std::string_view bridge, std::string_view epoch,
                             std::string_view nonce) const {
  std::string text(protocol::kChallengeLabel);
  for (const std::string_view part : {bridge, epoch, nonce}) {
    text.push_back('\0');
    text.append(part);
  }
  text.push_back('\0');
  text.append(identity::hash(payload));
  return text;
}

// Pass the claims that verify() returned for this same grant: the key is taken from them but the
// challenge from this payload. Expiry, certificates and the form of the key are not looked at
// again here.
Result<void> Grant::prove(const Claims& claims, std::string_view bridge, std::string_view epoch,
                          std::string_view nonce, std::string_view proof) const {
  const std::optional<std::vector<std::uint8_t>> key = browser_key(claims.public_key);
  if (!key) {
    return Error(std::string(kBrowserKeyInvalid));
  }
  return identity::verify_signature(*key, challenge(bridge, epoch, nonce), proof);
}

boost::json::value Grant::to_json() const {
  boost::json::object out;
  out.reserve(4);
  out["payload"] = payload;
  out["signature"] = signature;
  out["certificate"] = certificate;
  out["intermediate"] = intermediate;
  return out;
}

// Checks the shape only, and gives the same error for a value that is not an object as for a
// missing or mistyped member. The size limits are left to verify().
Result<Grant> Grant::read(const boost::json::value& json) {
  const Result<record::Fields> fields =
      json.is_object() ? record::Fields::read(json, kGrantFields, {})
                       : Result<record::Fields>(Error(std::string(kClaimsInvalid)));
  if (!fields) {
    return Error(std::string(kClaimsInvalid));
  }
  auto payload = fields->text(0);
  auto signature = fields->text(1);
  auto certificate = fields->text(2);
  auto intermediate = fields->text(3);
  if (!payload || !signature || !certificate || !intermediate) {
    return Error(std::string(kClaimsInvalid));
  }
  return Grant{std::move(*payload), std::move(*signature), std::move(*certificate),
               std::move(*intermediate)};
}

}  // namespace morvel_browser_bridge::grants
