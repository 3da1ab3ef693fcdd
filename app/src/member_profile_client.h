// The HTTPS exchange of the member profile with the maker's service: one request to its
// profile path with the sync token as bearer, answered with the status and the body of any
// status, read under a size limit. Owns no thread and no state; each call builds its own
// libcurl handle and blocks until the answer is in (at most 15 s).
//
//   const Outcome outcome = exchange({"GET", token, grant, std::nullopt, std::nullopt},
//                                    morvel_cloud::transport_from_environment());
//   if (outcome.kind == Outcome::Kind::Answered) { use(outcome.status, outcome.body); }
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/src/origin.h"

namespace morvel_setlist_app_lib::member_profile_client {

inline constexpr std::string_view kPath = "/api/bandapp/v1/member-profile";
inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kTotalTimeout{15'000};
// The largest answer body that is taken; reading stops at the first byte past it.
inline constexpr std::size_t kMaxAnswer = 524'288;

struct Request {
  std::string_view method;                   // "GET" or "PUT".
  std::string_view token;                    // The bearer.
  std::optional<std::string_view> grant;     // The X-Morvel-Profile-Grant value.
  std::optional<std::string_view> if_match;  // Sent unchanged, quotes included.
  std::optional<std::string_view> body;      // Sent as application/json.
};

struct Outcome {
  enum class Kind {
    Answered,     // `status` and the whole `body` came in.
    NoClient,     // libcurl could not be set up.
    BadMethod,    // The method was not taken as an HTTP method.
    Unreachable,  // No status line came: no connection, TLS refused, a time-out.
    BrokenOff,    // The body broke off after the status.
    TooLarge,     // An announced length or the body passed kMaxAnswer.
  };
  Kind kind = Kind::Unreachable;
  long status = 0;
  std::string body;
};

// Sends `request` to the service origin's kPath: https only, no redirects followed, 5 s to
// connect and 15 s in all, the bearer, "Accept: application/json" and the other headers the
// request has, never libcurl's own Accept or Expect. It goes through the gateway's local proxy
// when one runs (gateway::configure) and never another proxy; a test transport's loopback
// stand-in is reached directly. The body of every status is read, a redirect's too. Nothing
// is written to standard error. Thread-safe; blocking.
Outcome exchange(const Request& request, const morvel_cloud::Transport& transport);

}  // namespace morvel_setlist_app_lib::member_profile_client
