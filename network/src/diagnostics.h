// The diagnosis report "morvel-diagnose-1" about the maker's apps on one computer, and the
// one place where free text is made safe to leave the device: every text that enters a
// report is cut and loses whatever one of sixteen filters (keys, codes, addresses, paths,
// long numbers, quotations ...) finds. This build holds the part that checks and rebuilds a
// report received from another band device. Owns the compiled filters, built once on first
// use and shared read-only; every function is thread-safe.
//
//   const boost::json::value clean = TRY(diagnostics::validate(received));
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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

// Checks a report received from elsewhere and rebuilds it through report(), keeping its
// "generated_at": "Diagnose ongeldig of te groot", "Diagnose-apps ontbreken",
// "Diagnosetijd ontbreekt" or the sentence of report().
Result<boost::json::value> validate(const boost::json::value& received);

}  // namespace morvel_network::diagnostics
