// The one road to the assistant service: which origins may be reached, the two allow-lists of
// methods and sub-paths (the desktop page's and the paired browsers' relay), one JSON request
// and the mapping of every failure to a Dutch sentence or the service's error object. Free
// functions; nothing is kept between calls, each call is one request of the app's HTTPS client.
//
//   const Result<boost::json::value> status = morvel_duvo::call(origin, bearer, "GET", "", {});
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "network/src/https.h"

namespace morvel_duvo {

using morvel_base::Result;

inline constexpr std::string_view kBasePath = "/api/bandapp/v1/assistant";
inline constexpr std::string_view kUserAgent = "MORVEL-Diredadi-Duvo/0.1.0";
// The variables of a developer's own assistant server on this computer; they act only in a
// headless test run (MORVEL_SHOW_HEADLESS "1").
inline constexpr const char* kDevOriginVariable = "MORVEL_DUVO_DEV_ORIGIN";
inline constexpr const char* kDevTokenVariable = "MORVEL_DUVO_DEV_TOKEN";
// A successful JSON answer and an error body are read up to this many bytes.
inline constexpr std::size_t kMaxAnswer = 1'048'576;
// An error text of the service is cut to this many characters.
inline constexpr std::size_t kMaxErrorCharacters = 300;

// The failure of one request: a sentence, or the service's error object as failure() made it
// (always with a text "error" and a numeric "status").
using CallError = std::variant<std::string, boost::json::object>;

// What one exchange with the service is: a JSON call (30 s) or a streamed turn (200 s,
// through the gateway with the assistant's mark).
enum class Exchange { Call, Turn };

// The request for one exchange with `origin`, its URL, method, headers and body still to be
// filled in: the service origin through the gateway, HTTPS only, with the test transport of a
// headless test run; or the accepted developer origin, directly over plain HTTP. Both with
// the user agent, a 10 s connect time-out and the exchange's total time-out. Anything else is
// refused unsent with "Duvo praat alleen met " and the service's host name. Thread-safe.
Result<morvel_network::https::Request> request_to(std::string_view origin, Exchange exchange);

// "http://127.0.0.1:" and a decimal port of 1024 to 65535, nothing after it.
bool loopback(std::string_view origin);
// MORVEL_DUVO_DEV_ORIGIN when it is loopback(), and only in a headless test run; none
// otherwise (a wrong value is ignored, not reported).
std::optional<std::string> dev_origin();
// 36 characters, dashes at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool uuid(std::string_view text);
// 64 characters of 0-9 and a-f (lower case only).
bool client_key(std::string_view text);
// Whether `method` is an HTTP method token.
bool method_token(std::string_view method);

// The desktop page's allow-list and the relay's.
bool allowed(std::string_view method, std::string_view sub_path);
bool web_allowed(std::string_view method, std::string_view sub_path);

// Either the parsed answer (first) or an error value (second).
using CallResult = std::variant<boost::json::value, boost::json::object>;

// One JSON request to origin + kBasePath + sub_path with the bearer, and with `client` in
// X-Duvo-Web-Client when given (a relayed request, whose allow-list the caller checked; without
// it the desktop allow-list must take it). The parsed answer, or an error value: a sentence as
// {"error": sentence}, a non-2xx answer as failure() made it. Blocks.
CallResult call_inner(std::string_view origin, std::string_view bearer, std::string_view method,
                      std::string_view sub_path, const std::optional<boost::json::value>& body,
                      std::optional<std::string_view> client);
// The desktop's call: an error value becomes its text "error", else "Duvo niet bereikbaar".
Result<boost::json::value> call(std::string_view origin, std::string_view bearer,
                                std::string_view method, std::string_view sub_path,
                                const std::optional<boost::json::value>& body);
// The relay's call: the client key and the relay allow-list are checked first, unsent
// otherwise; then call_inner() with the key.
CallResult call_web(std::string_view origin, std::string_view bearer, std::string_view client,
                    std::string_view method, std::string_view sub_path,
                    const std::optional<boost::json::value>& body);

// The error object of a non-2xx answer with `status` and the (at most kMaxAnswer) bytes of
// its body: the service's object with "error" and "status" set, its other members kept.
boost::json::object failure(long status, std::string_view body);
// The first `count` characters of the UTF-8 text `text`.
std::string first_characters(std::string_view text, std::size_t count);
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// "Duvo is niet bereikbaar: …": nothing was sent, or no answer came.
std::string offline();

}  // namespace morvel_duvo
