// The output routes: where the packets of a cue go for each route key, and by which transport.
// Holds the route record, the found AppleMIDI session record, the local IPv4 address rule
// both obey, the check of a route list, and the file `output.json` that keeps the list.
// Plain values and functions; no state of its own. Callers hold the output service's lock.
//
//   const Result<std::vector<Route>> routes = load_routes(data / "output.json");
//   TRY(validate(new_routes));
//   TRY(save_routes(data / "output.json", new_routes));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "output/src/native_midi.h"

namespace morvel_output {

using NativeTarget = native_midi::Target;

inline constexpr std::size_t kMaxRoutes = 32;
inline constexpr std::size_t kMaxRoutesFileBytes = 32768;
// The end of every full service name of an AppleMIDI session.
inline constexpr std::string_view kSessionServiceSuffix = "_apple-midi._udp.local.";

// A route body that does not read as a route array.
inline constexpr std::string_view kRoutesInvalid = "Routes ongeldig";
// `output.json` exists but could not be read, or does not hold a valid route list.
inline constexpr std::string_view kRoutesDamaged =
    "Uitvoerconfiguratie beschadigd; bestand behouden, uitvoer uit";

// One output route. The fields are in the order of the keys in `output.json`.
struct Route {
  std::string key;        // "midi:..." or "osc:..."; compared byte for byte.
  std::string name;       // Shown to the user.
  std::string transport;  // "rtp_midi", "osc" or "android_midi".
  std::optional<boost::asio::ip::address_v4> host;
  // The receiver's UDP port; for "rtp_midi" the session's control port (data is one above).
  std::uint16_t port = 0;
  // The full mDNS name of a found session ("<instance>._apple-midi._udp.local.") that this
  // route sends to in place of `host` and `port`.
  std::optional<std::string> service;
  bool broadcast = false;               // Takes part in "Alle poorten" ("rtp_midi" only).
  std::optional<NativeTarget> android;  // The device of an "android_midi" route.

  friend bool operator==(const Route&, const Route&) = default;
};

// One AppleMIDI session found on the network.
struct Found {
  std::string service;  // The full mDNS service name.
  boost::asio::ip::address_v4 host;
  std::uint16_t port = 0;  // The advertised (control) port.

  friend bool operator==(const Found&, const Found&) = default;
};

// The addresses routes may name and found sessions are reached at: 10/8, 127/8, 172.16/12,
// 192.168/16 or 169.254/16, with a last octet of 1 to 254.
bool is_local_ipv4(const boost::asio::ip::address_v4& address);

// Nothing when `routes` is a valid route list (the empty list is), else the sentence of the
// first rule it breaks, in the order: the count, then each route in list order (key and
// name, the native MIDI device, transport and port, session name, address, key prefix).
morvel_base::Result<void> validate(std::span<const Route> routes);

// Reads a JSON array of routes. Refuses, with kRoutesInvalid, anything but an array; a route
// with a key other than the eight names; a missing "key", "name", "transport" or "port"; a
// value of the wrong JSON type; a host that is no dotted-decimal IPv4 address; a port outside
// 0 to 65535; a native MIDI device that does not read. Does not validate the list.
morvel_base::Result<std::vector<Route>> read_routes(const boost::json::value& json);

// The JSON forms: a route with its keys in field order, absent host and service as null,
// "android" only when there is a device; a found session as {"service", "host", "port"}.
boost::json::value to_json(const Route& route);
boost::json::value to_json(const Found& found);
boost::json::value routes_json(std::span<const Route> routes);
boost::json::value found_json(std::span<const Found> found);

// The route list from `file` (`output.json`). No file at all is the empty list. Anything
// else that stops the list from being read (the file's metadata or contents unreadable, a
// file over kMaxRoutesFileBytes, no valid route array, a list that fails validate) is
// kRoutesDamaged; the file is never touched, so the caller keeps it and must not overwrite
// it while the damage stands.
morvel_base::Result<std::vector<Route>> load_routes(const std::filesystem::path& file);

// Replaces `file` with `routes` as compact JSON, through a temporary file in the same folder
// that is flushed to disk and renamed over it, so a crash leaves the old list or the new one.
// Creates the folder and its parents when missing. Refuses a list that fails validate (with
// its sentence); "Opslagmap ontbreekt" when `file` has no folder; "Routes niet opgeslagen"
// when the folder, the temporary file, the write, the flush or the rename fails. On failure
// the old file is unchanged.
morvel_base::Result<void> save_routes(const std::filesystem::path& file,
                                      std::span<const Route> routes);

// The first route whose key equals `key`, else "Uitvoerroute ontbreekt: " + key. The
// result points into `routes`.
morvel_base::Result<const Route*> find_route(std::span<const Route> routes, std::string_view key);

}  // namespace morvel_output
