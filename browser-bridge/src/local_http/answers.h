// What every route of the local access server starts and ends with: the open test of the
// local bridge, the request guard (the bridge open, this server named by an accepted Host,
// a changing request sent by a page this server served) and the answer forms (the four
// protective headers, the JSON refusal). No state of their own.
//
//   if (Result<void> allowed = local::guard(inner, request, local::Origin::Required); !allowed)
//     return local::failure(403, allowed.error());
#pragma once

#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/src/result.h"
#include "browser-bridge/src/server.h"

namespace morvel_browser_bridge::server::local {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Answer = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kClosed = "Lokale webbrug is uitgeschakeld";

// The local bridge may serve: it exists, is switched on, neither paused nor closing, with a
// certificate bundle that has not expired. The caller holds the config lock.
bool open(const Inner& inner, const Config& config);

enum class Origin { Required, Optional };

// Nothing when `headers` may be served; else the refusal (always answered 403): kRestart,
// kClosed, "Lokaal brugadres ontbreekt", "Lokaal brugadres ongeldig", "Lokaal brugadres niet
// toegestaan", "Open de lokale Sorvane-pagina op deze brug". Holds the config lock
// throughout, so the open test and the accepted host names belong to one state.
morvel_base::Result<void> guard(Inner& inner, const boost::beast::http::fields& headers,
                                Origin origin);

// Whether `value` holds only tab and the visible ASCII bytes with space (32 to 126).
bool header_text(std::string_view value);
// The path of a request target: without its query, "/" when empty.
std::string_view path_of(std::string_view target);
// The framework's own refusal: plain text, none of the protective headers.
Answer plain(boost::beast::http::status status, std::string_view reason);

// Sets the four protective headers, replacing earlier values.
void finish(Answer& answer);
// {"error": message, "ready": false} as JSON with `status`, finished.
Answer failure(unsigned status, std::string_view message);
// `body` as JSON with `status`, finished.
Answer json_answer(unsigned status, std::string body);

}  // namespace morvel_browser_bridge::server::local
