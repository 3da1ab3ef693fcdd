// The routes of the local access server behind its router: the signed discovery answer for
// pages of the service origin, the status of this bridge and the browser's session, the two
// member-profile routes (handler calls on the blocking pool, the session checked again
// after them), the browser client's files, and the checks before a WebSocket is taken over.
// Each starts with the request guard; none keeps state between requests.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/src/result.h"
#include "browser-bridge/src/local_http/answers.h"
#include "browser-bridge/src/local_http/sessions.h"
#include "browser-bridge/src/server.h"

namespace morvel_browser_bridge::server::local {

inline constexpr std::string_view kDiscoveryProtocol = "morvel-local-discovery-1";
inline constexpr std::string_view kBrowserProtocol = "morvel-local-browser-1";

// GET /local/discover?nonce=<UUID> from a page of the service origin. A request that passes
// its checks is signed only when `may_sign` agrees (the bound on what a stranger can have
// signed); otherwise it is refused as any other stranger's.
Answer discovery(Inner& inner, const Request& request, const std::function<bool()>& may_sign);
// GET /local/status.
Answer status(Inner& inner, const Request& request);
// GET and PUT /local/member-profile; POST /local/member-profile/lan. The handler runs on
// `blocking`.
boost::asio::awaitable<Answer> member_profile(std::shared_ptr<Inner> inner, Request request,
                                              boost::asio::thread_pool& blocking);
boost::asio::awaitable<Answer> member_profile_lan(std::shared_ptr<Inner> inner, Request request,
                                                  boost::asio::thread_pool& blocking);
// Every other path: the browser client's files (GET and HEAD).
Answer asset(Inner& inner, const Request& request);
// GET /local/ws after the framework's handshake check: the session to hand over, or the
// refusal to answer (403, 429 "Te veel webverbindingen", 401).
std::variant<Session, Answer> websocket_admission(Inner& inner, const Request& request);

}  // namespace morvel_browser_bridge::server::local
