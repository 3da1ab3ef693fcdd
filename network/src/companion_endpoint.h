// What the maker's apps on one computer say to each other and where they find each other: the
// read requests (`Query`), the endpoint file "companion.json" that every companion server
// writes in its app's data directory, and which app may be asked which question. Owns no
// state; every function is thread-safe.
//
//   const Endpoint target = TRY(endpoint(App::sorvane));
//   if (query_allowed(App::sorvane, Query::diagnostics())) { ... }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "network/src/companion.h"

namespace morvel_network::companion {

// The endpoint file in an app's data directory.
inline constexpr std::string_view kEndpointFileName = "companion.json";
// The largest endpoint file that is parsed at all.
inline constexpr std::size_t kMaxEndpointBytes = 2048;
// The largest `input` of a support query, in bytes of compact JSON.
inline constexpr std::size_t kMaxSupportInputBytes = 4096;

// A read request between the apps. Unit kinds carry JSON null as their field.
struct Query {
  enum class Kind {
    recorder_mac_status,
    recorder_mac_find,
    diagnostics,
    diagnostic_upload,
    support
  };

  static Query recorder_mac_status() { return {Kind::recorder_mac_status, nullptr}; }
  static Query recorder_mac_find() { return {Kind::recorder_mac_find, nullptr}; }
  static Query diagnostics() { return {Kind::diagnostics, nullptr}; }
  static Query diagnostic_upload(boost::json::value diagnosis) {
    return {Kind::diagnostic_upload, std::move(diagnosis)};
  }
  static Query support(boost::json::value input) { return {Kind::support, std::move(input)}; }

  Kind kind = Kind::diagnostics;
  // `diagnosis` of diagnostic_upload, `input` of support, null for the others.
  boost::json::value field;
};

// The JSON form: a unit kind as its name in a string ("diagnostics"); the others as an object
// with one member named after the kind holding an object with the one field
// ({"support":{"input":...}}).
boost::json::value query_json(const Query& query);
// Reads that form; a unit kind is also read from {"diagnostics":null}. Refuses every other
// value (unknown names, extra or missing members) with a neutral sentence.
Result<Query> read_query(const boost::json::value& json);
// Whether the two are the same request: the same kind and equal fields (base's json::equal).
bool same_query(const Query& a, const Query& b);

// The content of "companion.json": who wrote it, its server's port on 127.0.0.1 and the
// pre-shared key of the band wire to that server.
struct Endpoint {
  App app = App::setlist;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 32> key{};
};

// The file's text: {"app":...,"port":...,"key":[32 integers]} compact, in this order, with no
// final line break.
std::string endpoint_text(const Endpoint& endpoint);
// Reads that text (or the array form [app, port, key]). Refuses, with "Lokale appkoppeling
// ongeldig", text over kMaxEndpointBytes (before parsing), duplicate, unknown or missing
// members, a key that is not exactly 32 integers 0..255 and a port outside 0..65535.
Result<Endpoint> read_endpoint(std::string_view text);

// Writes `endpoint` as "companion.json" in `data_dir`, which must exist: a file private
// (0600) from its creation, replacing whatever was there at once (readers see the old file
// or the new one). Refuses with "Appkoppeling niet opgeslagen", or "Private appkoppeling
// ontbreekt" when the file in place is not private afterwards.
Result<void> write_endpoint(const std::filesystem::path& data_dir, const Endpoint& endpoint);

// The Endpoint in the data directory of `app` (app_dir). Refuses with app_dir's sentence,
// display name + " is nog niet actief" when the file is missing or unreadable, and
// "Lokale appkoppeling ongeldig" as read_endpoint does.
Result<Endpoint> endpoint(App app);

// Whether `app` may be asked `query`: diagnostics of every app; the two recorder questions of
// the recorder only; a support query of setlist only, with an `input` of at most
// kMaxSupportInputBytes compact whose "op" is one of "answer", "remote", "pending",
// "diagnose", "remote_status"; a diagnosis upload of setlist only, with a `diagnosis` that
// diagnostics::validate accepts.
bool query_allowed(App app, const Query& query);

}  // namespace morvel_network::companion
