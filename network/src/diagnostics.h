// The diagnosis report "morvel-diagnose-1" about the maker's apps on one computer, and the
// one place where free text is made safe to leave the device: every text that enters a
// report is cut and loses whatever one of sixteen filters (keys, codes, addresses, paths,
// long numbers, quotations ...) finds. Keeps, per app, the last failure sentences it showed
// (history::LOGS, for the life of the process, never stored), gathers the three apps'
// entries over the companion link into one report, and checks and rebuilds a report received
// from elsewhere. Owns the compiled filters, built once on first use and shared read-only,
// and the remembered lines behind one mutex; every function is thread-safe.
//
//   diagnostics::remember("diredadi", failure);
//   const boost::json::value report = TRY(diagnostics::collect(own_entry, member, band));
//   const boost::json::value clean = TRY(diagnostics::validate(received));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_network::diagnostics {

using morvel_base::Result;

inline constexpr std::string_view kProtocol = "morvel-diagnose-1";
inline constexpr std::size_t kMaxReportBytes = 16'384;

// The first 2048 characters of `input`, with every stretch that one of the filters matches
// in them replaced by "[weggefilterd]", cut to 300 characters.
std::string text(std::string_view input);

namespace detail {
// The pattern steps that the filters take on the first 2048 characters of `input`: the
// engine's work, for the tests that keep it in proportion to the length of the text.
std::uint64_t filter_steps(std::string_view input);
}  // namespace detail

// The members of the object `source` (anything else: none) that have the right kind: the
// booleans copied, the texts through text(), the non-negative integer counts capped at
// 2^53 - 1.
boost::json::object fields(const boost::json::value& source,
                           std::initializer_list<std::string_view> booleans,
                           std::initializer_list<std::string_view> texts,
                           std::initializer_list<std::string_view> counts);

// A text of three dot-separated numbers (each an optional "+" and digits up to 4294967295),
// shorter than 32 bytes, unchanged; null otherwise.
boost::json::value version(const boost::json::value& value);

// The normalised app entry of a raw app status: only known keys and value forms, every text
// redacted; "Onbekende diagnose-app" when "app" is not "diredadi", "sorvane" or "recorder".
Result<boost::json::value> app(const boost::json::value& raw);

// A report of `member` (a roster name, else the empty text) with the app entries of
// `apps` (an array of raw statuses, in order) and, when `band` is given (null included),
// the band object made from it. Drops the oldest log lines of every app until the report
// fits 16,384 bytes, else "Diagnose te groot". Its objects hold their keys in ascending
// byte order.
Result<boost::json::value> report(std::string_view member, const boost::json::value& apps,
                                  const std::optional<boost::json::value>& band);

// Keeps `line`, redacted, as the newest failure sentence of `app_word` ("diredadi",
// "sorvane" or "recorder"; any other word is ignored): an empty result or a repeat of the
// newest kept line is dropped, and only the last 30 lines stay. Does nothing while the lock
// of the remembered lines is poisoned.
void remember(std::string_view app_word, std::string_view line);

// The remembered lines of `app_word`, oldest first; none when the lock is poisoned.
std::vector<std::string> logs(std::string_view app_word);

// The app entry of the raw status `raw` with the lines remembered for its "app" before its
// own "logs" (the last 30 non-empty ones remain), or app()'s sentence.
Result<boost::json::value> snapshot(const boost::json::value& raw);

// The raw "network" object of this application's status, from the gateway's transport
// status: "bridge_available", "bridge_active", "requests_today", "bytes_today" (null when
// the status lacks them) and null "wifi" and "direct_internet", which the desktop does not
// determine. Blocking for a status probe of the local proxy at most; never fails.
boost::json::value network();

// The report about the three apps: `own` (an app entry) in its place, the other two asked
// over the companion link for their "diagnostics" (an app that cannot be asked is listed
// unavailable with "App niet actief of nog niet bereikbaar; geïnstalleerde versie onbekend."),
// with the band object of `band` only when the "sorvane" entry reports the "duvo" role
// "beheer". report()'s sentences, "Onbekende diagnose-app" for an answer without a valid
// "app" included. Blocking: up to two companion queries.
Result<boost::json::value> collect(const boost::json::value& own, std::string_view member,
                                   const std::optional<boost::json::value>& band);

// Checks a report received from elsewhere and rebuilds it through report(), keeping its
// "generated_at": "Diagnose ongeldig of te groot", "Diagnose-apps ontbreken",
// "Diagnosetijd ontbreekt" or the sentence of report().
Result<boost::json::value> validate(const boost::json::value& received);

}  // namespace morvel_network::diagnostics
