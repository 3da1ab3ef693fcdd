// Local access tickets: made by the online service for a browser without a grant of its own,
// signed by a bridge certificate of the band, and checked here (claims, times, the signing
// certificate's chain and scope, the signature) into the same grants::Claims a grant gives.
// Also the header value the member-profile requests carry. Pure functions: nothing is
// stored, logged or changed here.
//
//   const local_access::LocalAccess ticket = TRY(local_access::LocalAccess::read(text));
//   const grants::Claims claims = TRY(ticket.verify(identity));
//   const std::string header = TRY(ticket.profile_grant_header());
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/identity.h"

namespace morvel_browser_bridge::local_access {

inline constexpr std::size_t kMaxSignature = 128;
// The longest ticket text the readers take: the caps of its four members with room for
// their JSON escapes.
inline constexpr std::size_t kMaxTicketText = 256 * 1024;

// The request header that carries profile_grant_header().
inline constexpr std::string_view kProfileGrantHeader = "X-Morvel-Profile-Grant";

// The content of a ticket. Read without verifying by code that only looks into a ticket.
struct LocalClaims {
  std::uint8_t version = 1;
  std::string id;
  std::string browser;
  std::string service;
  std::string member;  // "library" for "setlist", a roster name for "mix".
  bool writable = false;
  std::string namespace_;  // "namespace" in JSON.
  std::string issuer;
  std::uint64_t issued = 0;
  std::uint64_t expires = 0;

  // Reads a payload strictly: an object with exactly these ten members, version in 8 bits,
  // issued and expires in 64 bits. "Lokaal toegangsticket ongeldig" otherwise.
  static morvel_base::Result<LocalClaims> read(std::string_view payload);
};

struct LocalAccess {
  std::string payload;  // The exact signed bytes of the claims.
  std::string signature;
  std::string certificate;
  std::string intermediate;

  // Read an object with exactly the four string members, from JSON text (at most
  // kMaxTicketText bytes) or a JSON value; unknown, duplicate and missing members are
  // refused with "Lokaal toegangsticket ongeldig".
  static morvel_base::Result<LocalAccess> read(std::string_view text);
  static morvel_base::Result<LocalAccess> read(const boost::json::value& json);
  // The compact JSON text, members in the order above.
  std::string text() const;
  // LocalClaims::read(payload).
  morvel_base::Result<LocalClaims> claims() const;

  // The claims of this ticket when it holds for the bridge `identity` now. For a "setlist"
  // ticket the claims have no member; public_key is always empty.
  morvel_base::Result<grants::Claims> verify(const identity::Identity& identity) const;
  // The value of kProfileGrantHeader: text() as unpadded base64url.
  morvel_base::Result<std::string> profile_grant_header() const;
};

}  // namespace morvel_browser_bridge::local_access
