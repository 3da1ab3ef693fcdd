// The checks of a browser's request to the online profile service, made before the bridge
// hands it on: the message's shape and size, the local access ticket inside it and that
// ticket's match with the link that sent it. Pure; no lock, no I/O.
//
//   const server::ProfileRequest checked =
//       TRY(server::member_profile_request(identity, claims, std::move(body)));
#pragma once

#include <cstddef>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/local_access.h"

namespace morvel_browser_bridge::server {

// The largest profile message a browser may send.
inline constexpr std::size_t kMaxProfileMessage = 307'200;

struct ProfileRequest {
  local_access::LocalAccess ticket;  // Verified against the bridge and matched to the link.
  boost::json::value request;        // {"method"} or {"method":"PUT","body",["if_match"]}.
};

// `body` {"ticket","method","body",["if_match"]} of the link `claims` on the bridge
// `identity`; refuses with the sentence of the first check that fails.
morvel_base::Result<ProfileRequest> member_profile_request(const identity::Identity& identity,
                                                           const grants::Claims& claims,
                                                           boost::json::value body);

}  // namespace morvel_browser_bridge::server
