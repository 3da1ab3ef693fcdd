// The browser's cookie session on the local access server: its lookup on every request that
// needs a signed-in browser (the stored ticket verified again each time), the re-check of
// an open local WebSocket, and the two routes that open and close a session. Lock order:
// `config`, then `local_store`.
//
//   const local::Session session = TRY(local::session_with_ticket(inner, request));
#pragma once

#include <string>

#include <boost/beast/http/fields.hpp>

#include "base/src/result.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/local_access.h"
#include "browser-bridge/src/local_http/answers.h"
#include "browser-bridge/src/server.h"

namespace morvel_browser_bridge::server::local {

struct Session {
  std::string key;  // The session key in the store.
  grants::Claims claims;
  local_access::LocalAccess ticket;
};

// kSetlistCookie on the setlist bridge, kOtherCookie on others and when `config` is poisoned.
std::string cookie_name(Inner& inner);

// The request's session: "Meld je eerst lokaal aan", kRestart, kClosed, the store's load
// failure, "Lokale websessie ontbreekt", the ticket's own refusal, "Lokale webtoegang
// ingetrokken". Changes nothing.
morvel_base::Result<Session> session_with_ticket(Inner& inner,
                                                 const boost::beast::http::fields& headers);

// Whether the session `key` is still stored with a ticket of the link `claims` (same id and
// issuer). Called with `config` held.
bool active(Inner& inner, const std::string& key, const grants::Claims& claims);

// POST /local/session with the ticket of its body: the session cookie, or a refusal (403).
Answer admit(Inner& inner, const boost::beast::http::fields& headers,
             const local_access::LocalAccess& ticket);
// POST /local/logout: forgets the cookie's session, keeps its ticket from coming back, and
// clears the cookie.
Answer logout(Inner& inner, const boost::beast::http::fields& headers);

}  // namespace morvel_browser_bridge::server::local
