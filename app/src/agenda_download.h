// The download of the band's agenda feed: one HTTPS GET of an iCalendar document on the
// service's host, bounded in time and size, answered with the feed text or one Dutch
// sentence. Owns no thread and no state; each call builds its own libcurl handle and blocks
// until the answer is in (at most 18 s).
//
//   const std::string ics = TRY(agenda_download::fetch(feed_url, options_from_environment()));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "network/src/test_transport.h"

namespace morvel_setlist_app_lib::agenda_download {

using morvel_base::Result;

// The sentences of a failed download. None of them carries the address: a feed address may
// hold the band's private token.
inline constexpr std::string_view kClientFailed = "Agenda-netwerkclient kon niet starten";
inline constexpr std::string_view kUnreachable =
    "Agenda niet bereikbaar; lokaal opgeslagen afspraken blijven beschikbaar";
// kStatusPrefix, the status as a decimal number, kStatusSuffix.
inline constexpr std::string_view kStatusPrefix = "Agenda ophalen mislukt (HTTP ";
inline constexpr std::string_view kStatusSuffix = "); opgeslagen afspraken behouden";
inline constexpr std::string_view kTooLarge = "Agenda is te groot; opgeslagen afspraken behouden";
inline constexpr std::string_view kBrokenOff =
    "Agenda-download onderbroken; opgeslagen afspraken behouden";
inline constexpr std::string_view kNotUtf8 = "Agenda gebruikt geen geldige UTF-8";
// The feed address answered with a web page (a login or error page, say) instead of a
// calendar.
inline constexpr std::string_view kWebPage =
    "Het agenda-adres gaf een webpagina terug in plaats van een agenda; controleer het "
    "ICS-adres. Opgeslagen afspraken behouden";

inline constexpr std::size_t kMaxFeedBytes = 2'097'152;  // 2 MiB; one byte more is refused.
inline constexpr std::string_view kUserAgent = "MORVEL-Diredadi/0.7.5";
inline constexpr std::chrono::milliseconds kConnectTimeout{8'000};
inline constexpr std::chrono::milliseconds kTotalTimeout{18'000};

// Test run settings of the download. The feed address always names the service's host (on
// port 443), and TLS is always checked against that name; a test's local stand-in for the
// service differs only in where it listens and which certificate it shows. The defaults are
// the product's: the feed's own host and the system's trusted certificates.
using Options = morvel_network::TestTransport;

// The environment variables of the test run settings. They are read only while
// MORVEL_SHOW_HEADLESS holds exactly "1" (a test run without a window), and ignored
// otherwise.
inline constexpr const char* kHeadlessVariable = "MORVEL_SHOW_HEADLESS";
// A decimal port, 1 to 65535, of 127.0.0.1 (Options::loopback_port); anything else is ignored.
inline constexpr const char* kPortVariable = "MORVEL_AGENDA_TEST_PORT";
// The path of a PEM file of trusted certificates (Options::ca_file); empty is ignored.
inline constexpr const char* kCaFileVariable = "MORVEL_AGENDA_TEST_CA";

// The options the product runs with: the defaults, or in a headless test run the settings
// of the variables above. Reads the environment on every call. Thread-safe as long as no
// thread changes the environment meanwhile.
Options options_from_environment();

// Downloads the feed at `address`: first agenda::validate_feed (its sentence), then a GET
// with "Accept: text/calendar" and the User-Agent above, no redirects followed, through the
// gateway's local proxy when one runs (gateway::configure) and never another proxy,
// 8 s to connect and 18 s in all. Answers the body, or the first of: kClientFailed (libcurl
// could not be set up), kUnreachable (no HTTP answer at all: no connection, TLS refused, no
// status line in time), kStatusPrefix + status + kStatusSuffix (a status outside 200 to 299,
// a redirect too), kTooLarge (an announced length or a body over kMaxFeedBytes; reading
// stops at the first byte too many), kBrokenOff (the answer broke off after its status),
// kNotUtf8, kWebPage (a body whose first character after white space and a byte order mark
// is "<", as HTML and XML start; a calendar starts with "BEGIN:"). Nothing is written to standard
// error, and no text of libcurl or the server reaches the answer. Thread-safe; blocking.
Result<std::string> fetch(std::string_view address, const Options& options);

}  // namespace morvel_setlist_app_lib::agenda_download
