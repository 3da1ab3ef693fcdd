// Browser grants: the bridge's signed statement that one browser (a UUID and its own P-256
// key) may use one band namespace and service, read-only or writable, optionally for one
// member's mix, until a fixed expiry; the check of a grant a browser presents, and of its
// proof over a connection's challenge. Also the clock of grants, tickets and sessions. Pure
// functions of their arguments: nothing is stored, logged or cached here.
//
//   const grants::Grant grant = TRY(grants::Grant::issue(identity, browser, key, {}, true));
//   const grants::Claims claims = TRY(grant.verify(identity));
//   TRY(grant.prove(claims, identity.id, epoch, nonce, proof));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "browser-bridge/src/identity.h"

namespace morvel_browser_bridge::grants {

inline constexpr std::size_t kMaxPayload = 4096;
inline constexpr std::size_t kMaxCertificate = 8192;
inline constexpr std::uint64_t kClockLead = 300;
inline constexpr std::uint64_t kMaxLife = 15'552'000;  // 180 days.

// The five band members whose personal mix a link can control.
inline constexpr std::string_view kRoster[] = {"Harlo", "Varnel", "Orik-Joss", "Ravik", "Telvi"};
bool in_roster(std::string_view member);

// What a browser link may do, from a verified grant or a verified local access ticket (whose
// `public_key` is then empty).
struct Claims {
  std::uint8_t version = 1;
  std::string id;
  std::string browser;
  std::string public_key;  // Standard base64 of the 65-byte uncompressed point.
  std::string service;
  std::optional<std::string> member;
  bool writable = false;
  std::string namespace_;  // "namespace" in JSON.
  std::string issuer;
  std::uint64_t issued = 0;
  std::uint64_t expires = 0;

  // Reads a payload strictly: an object with exactly these members (member may be missing or
  // null), version in 8 bits, issued and expires in 64 bits. "Browsertoegang ongeldig"
  // otherwise.
  static morvel_base::Result<Claims> read(std::string_view payload);
  // The compact payload, members in declaration order, member null when absent.
  std::string payload() const;
};

// The current wall clock in whole Unix seconds; 0 before 1970. Thread-safe.
std::uint64_t now();
// a + b, or the largest value when the sum does not fit: the clock sums of grants and tickets.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

struct Grant {
  std::string payload;  // The exact signed bytes of the claims.
  std::string signature;
  std::string certificate;
  std::string intermediate;

  // A new grant for `browser` (a UUID) with `public_key` (base64 of its uncompressed point)
  // from a bridge with an installed bundle; its life ends after 180 days or with the bridge
  // certificate, whichever comes first. Refuses with the sentences of the member rules
  // ("Mixrechten horen niet bij de Diredadi-koppeling", "Koppel alleen de toegestane
  // persoonlijke mix"), "Haal eerst het brugcertificaat op", "Browsersleutel ongeldig",
  // "Browseridentiteit ongeldig", or a signing failure.
  static morvel_base::Result<Grant> issue(const identity::Identity& identity,
                                          std::string_view browser, std::string_view public_key,
                                          const std::optional<std::string>& member, bool writable);
  // The claims of this grant when it holds for the bridge `identity` now: sizes, claims,
  // times, the certificate's chain and scope, the signature and the browser key.
  morvel_base::Result<Claims> verify(const identity::Identity& identity) const;
  // The text a browser signs to prove its key on one connection.
  std::string challenge(std::string_view bridge, std::string_view epoch,
                        std::string_view nonce) const;
  // Checks the browser's `proof` over challenge(bridge, epoch, nonce) with the key of
  // `claims` (the verified claims of this grant).
  morvel_base::Result<void> prove(const Claims& claims, std::string_view bridge,
                                  std::string_view epoch, std::string_view nonce,
                                  std::string_view proof) const;

  // The JSON form: an object with exactly the four string members. The reader refuses
  // unknown, duplicate and missing members with "Browsertoegang ongeldig".
  boost::json::value to_json() const;
  static morvel_base::Result<Grant> read(const boost::json::value& json);
};

}  // namespace morvel_browser_bridge::grants
