// The app's one HTTPS client. Every request it makes to the maker's service (and to a band's
// agenda host) is one `Request` given to `perform`, which applies the policy all of them
// share: https only (plain http only to a developer's server on 127.0.0.1, for the one
// request that names it: `loopback_http`), no redirect followed, the environment's proxy
// variables never used, certificate and host name checked, a time-out to connect and one for
// the whole exchange, no signals, the gateway's local proxy when one runs (with the route's
// marks), and a headless test run's stand-in on 127.0.0.1 when the request's transport names
// one. The answer's body is read into memory up to the request's limit and no further. What a
// status means is each caller's own: `perform` answers what came back, never a sentence.
//
//   https::Request request{.url = url, .max_body = 1 << 20};
//   request.headers = {"Accept: application/json", "Authorization: Bearer " + token};
//   const https::Response response = https::perform(request);
//   if (response.kind == https::Response::Kind::Answered && response.status == 200) ...
//
// Thread-safe: every call has its own handle. Blocks for at most the request's total time-out
// (plus the gateway's probe of its proxy, at most 2 s).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/src/curl_handle.h"
#include "network/src/gateway_client.h"
#include "network/src/test_transport.h"

namespace morvel_network::https {

// How a request leaves this device: through the gateway's local proxy when one runs (without
// a mark, with the assistant's mark, or with the mark that keeps it off other devices), or
// always directly (the stand-in of a test run is always reached directly).
enum class Route { Gateway, GatewayDuvo, GatewayDirectOnly, Direct };

struct Request {
  std::string method = "GET";        // Upper-case letters only.
  std::string url;                   // Must begin with "https://" (but see `loopback_http`).
  std::vector<std::string> headers;  // Whole header lines, "Name: value".
  std::optional<std::string> body;   // Sent as it is, with its length.
  std::size_t max_body = 0;          // The most of the answer's body that is read.
  bool error_bodies = false;         // Also read the body of a status outside 2xx.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::string user_agent;  // Empty: no User-Agent header.
  Route route = Route::Gateway;
  TestTransport transport;  // The defaults outside a headless test run.
  // A host outside the maker's service (another device of the band), when `root_pem` is set:
  // that root alone is trusted (neither the system's roots nor the transport's), and the host
  // is reached at the address `resolve` gives it ("host:port:address"), never looked up.
  std::string root_pem;
  std::string resolve;
  // Once stop is requested, the exchange ends within about a second (as BrokenOff, or
  // Unreachable before the status), not at its time-out.
  std::stop_token stop;
  // Plain http to a developer's own server on this computer, for the assistant's developer
  // origin in a headless test run and nothing else: the URL must then be
  // "http://127.0.0.1:<port>" (1 to 65535) followed by nothing or a path, and no other URL
  // (https included) is made. It is reached directly: `route`, `transport`, `root_pem` and
  // `resolve` do not apply. Every other part of the policy stays.
  bool loopback_http = false;
};

struct Response {
  enum class Kind {
    NoClient,     // The client could not be set up (or the request is not one it makes).
    Unreachable,  // No answer came: no connection, no TLS, a time-out before the status.
    TooLarge,     // The body (announced or streamed) passed the limit.
    BrokenOff,    // An answer began, but the exchange did not end well (a time-out included).
    Answered,     // The whole answer; `body` holds it (empty for an unread error body).
  };
  Kind kind = Kind::NoClient;
  long status = 0;  // The answer's status; 0 when none came.
  // The answer's header lines ("Name: value", as received, without the line end), at most
  // 64 KiB of them.
  std::vector<std::string> headers;
  std::string body;
  bool timed_out = false;  // The exchange ran out of one of its times.
};

// Whether `method` can stand in a request line as this client sends it: upper-case letters.
bool is_method(std::string_view method);
// The port of `url` when it is one a request with `loopback_http` makes: "http://127.0.0.1:",
// a port of 1 to 65535 in at most five digits, then the end or "/". None otherwise.
std::optional<std::uint16_t> loopback_http_port(std::string_view url);

// Makes `request` and answers what came back. Never throws.
Response perform(const Request& request);

// For a caller that takes the body itself (a download into a file, an event stream): a handle
// with the same policy, whose body goes to `write(…, write_data)` (libcurl's write callback,
// which must catch everything it could throw). `max_body` and `error_bodies` are the
// caller's to keep; the request (its URL and body) must outlive the transfer. None when
// libcurl refused a setting or the request is not one this client makes.
struct Prepared {
  curl_handle::CurlHandle handle;
  curl_handle::Slist headers;
  curl_handle::Slist connect_to;
  curl_handle::Slist resolve;
  std::string ca_file;
  gateway::ProxySetup proxy;
};
using WriteFunction = std::size_t (*)(char*, std::size_t, std::size_t, void*);
std::optional<Prepared> prepare(const Request& request, WriteFunction write, void* write_data);

// The value of the first header `name` (compared without regard to case) of `response`,
// trimmed of spaces and tabs; none when it has none.
std::optional<std::string> header(const Response& response, std::string_view name);

}  // namespace morvel_network::https
