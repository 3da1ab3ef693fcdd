/*
 * Converts output routes between JSON and memory and enforces the rules a route list must meet.
 * Loading checks in two stages, first the shape of each record and then the meaning of the whole
 * list, and reports any failure with one general sentence. Saving applies the same list rules
 * before it touches the disk. Unique keys are one of those rules, which makes the lookup by key
 * unambiguous in a validated list. No state is kept between calls.
 */
#include "output/src/route.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/text.h"

namespace morvel_output {
namespace {

namespace bj = boost::json;
namespace files = morvel_base::files;
namespace json = morvel_base::json;
namespace record = morvel_base::record;
namespace text = morvel_base::text;
using morvel_base::Error;
using morvel_base::Result;

constexpr std::string_view kRtpMidi = "rtp_midi";
constexpr std::string_view kOsc = "osc";
constexpr std::string_view kAndroidMidi = "android_midi";
constexpr std::string_view kMidiPrefix = "midi:";
constexpr std::string_view kOscPrefix = "osc:";

// These limits are compared with the string's size in bytes, so an "é" in UTF-8 counts as two.
constexpr std::size_t kMaxKeyBytes = 240;
constexpr std::size_t kMaxNameBytes = 120;
constexpr std::size_t kMaxServiceBytes = 240;

constexpr std::string_view kTooMany = "Gebruik maximaal 32 uitvoerroutes";
constexpr std::string_view kBadKeyOrName = "Route heeft geen unieke sleutel of geldige naam";
constexpr std::string_view kAndroidShape =
    "Android-MIDI gebruikt een eigen apparaat, zonder netwerkadres of Alle poorten";
constexpr std::string_view kAndroidMissing = "Android-MIDI-apparaat ontbreekt";
constexpr std::string_view kBadTransport = "Routeprotocol of poort ongeldig";
constexpr std::string_view kBadService = "Ongeldige MIDI-sessienaam";
constexpr std::string_view kSessionOrAddress =
    "Kies een gevonden MIDI-sessie OF een lokaal IPv4-adres";
// An OSC route has no session to choose, so its own sentence points at the address only.
constexpr std::string_view kOscNeedsAddress = "Geef de OSC-route een lokaal IPv4-adres";
constexpr std::string_view kKeyMismatch = "Route past niet bij MIDI of OSC";
constexpr std::string_view kNoFolder = "Opslagmap ontbreekt";
constexpr std::string_view kNotSaved = "Routes niet opgeslagen";

// The enumerators index kFields, for reading and writing alike, so both lists must keep the same
// order. Moving an entry in only one of them would tie values to the wrong JSON keys.
enum Field : std::size_t { kKey, kName, kTransport, kHost, kPort, kService, kBroadcast, kAndroid };
constexpr std::string_view kFields[] = {"key",  "name",    "transport", "host",
                                        "port", "service", "broadcast", "android"};

bool starts_with(std::string_view text, std::string_view prefix) {
  // `substr` shortens the length to what is there, so a text shorter than the prefix compares
  // unequal: "osc" does not start with "osc:".
  return text.substr(0, prefix.size()) == prefix;
}

// `earlier` holds just the routes ahead of this one, so each pair is compared once and of two
// equal keys the second is refused.
bool valid_key_and_name(std::span<const Route> earlier, const Route& route) {
  const bool key_valid =
      !route.key.empty() && route.key.size() <= kMaxKeyBytes && !text::has_control(route.key);
  // Trimming serves only to refuse a name of nothing but spaces; the length counts the untrimmed
  // name, which is also what stays stored.
  const bool name_valid = !text::trim(route.name).empty() && route.name.size() <= kMaxNameBytes &&
                          !text::has_control(route.name);
  if (!key_valid || !name_valid) {
    return false;
  }
  for (const Route& other : earlier) {
    if (other.key == route.key) {
      return false;
    }
  }
  return true;
}

// The key must start with "midi:" and every network setting must be at its empty value, so that a
// route never names both a device and an address.
Result<void> validate_android(const Route& route) {
  if (!starts_with(route.key, kMidiPrefix) || route.host.has_value() || route.port != 0 ||
      route.service.has_value() || route.broadcast) {
    return Error(kAndroidShape);
  }
  if (!route.android.has_value()) {
    return Error(kAndroidMissing);
  }
  return route.android->validate();
}

// Also the place where an unknown protocol is refused, since it matches neither case. For
// AppleMIDI 65535 is out because its data uses the next port up; 65534 still fits.
bool port_fits(const Route& route) {
  if (route.transport == kOsc) {
    return route.port != 0;
  }
  return route.transport == kRtpMidi && route.port != 0 && route.port != 65535;
}

bool valid_service_name(std::string_view service) {
  return service.size() <= kMaxServiceBytes && service.ends_with(kSessionServiceSuffix) &&
         !text::has_control(service);
}

// The protocol is settled first, which lets the later checks take anything other than OSC to be
// AppleMIDI. After that a route needs exactly one of session name and local address.
Result<void> validate_network(const Route& route) {
  if (route.android.has_value() || !port_fits(route)) {
    return Error(kBadTransport);
  }
  if (route.service.has_value()) {
    if (route.transport == kOsc || !valid_service_name(*route.service)) {
      return Error(kBadService);
    }
    if (route.host.has_value()) {
      return Error(kSessionOrAddress);
    }
  } else if (!route.host.has_value() || !is_local_ipv4(*route.host)) {
    return Error(route.transport == kOsc ? kOscNeedsAddress : kSessionOrAddress);
  }
  // Ties the key's prefix to the protocol: "midi:named:x" fits "rtp_midi", "osc:x" does not. A key
  // with neither prefix is refused even when the rest of the route is in order.
  const bool fits = starts_with(route.key, kOscPrefix)    ? route.transport == kOsc
                    : starts_with(route.key, kMidiPrefix) ? route.transport == kRtpMidi
                                                          : false;
  if (!fits) {
    return Error(kKeyMismatch);
  }
  return {};
}

// Checks shape only: field types, unknown keys and the written form of the address. Whether the
// values suit each other is left to `validate`.
Result<Route> read_route(const bj::value& json) {
  const record::Fields fields = TRY(record::Fields::read(
      json, kFields, {record::UnknownKeys::Refuse, record::ArrayLength::UpToFields}));
  Route route;
  route.key = TRY(fields.text(kKey));
  route.name = TRY(fields.text(kName));
  route.transport = TRY(fields.text(kTransport));
  const std::optional<std::string> host = TRY(fields.optional_text(kHost));
  if (host.has_value()) {
    // The system's reader of the dotted-decimal form: four decimal numbers, no leading zeros.
    boost::system::error_code failed;
    // Assigned before the error is looked at, which does no harm: on failure the half-filled route
    // is dropped with the return.
    route.host = boost::asio::ip::make_address_v4(*host, failed);
    if (failed) {
      return record::invalid_field(kFields[kHost]);
    }
  }
  route.port = TRY(fields.integer<std::uint16_t>(kPort));
  route.service = TRY(fields.optional_text(kService));
  const std::optional<bool> broadcast = TRY(fields.optional_boolean(kBroadcast));
  route.broadcast = broadcast.value_or(false);
  if (!fields.absent(kAndroid)) {
    route.android = TRY(NativeTarget::from_json(*fields.find(kAndroid)));
  }
  return route;
}

// The file is read whole and kept as it is whatever goes wrong: only a missing file means
// "no routes yet".
Result<std::vector<Route>> read_routes_file(const std::filesystem::path& file) {
  const std::optional<std::string> contents =
      TRY(files::read_file_if_exists(file, kMaxRoutesFileBytes));
  if (!contents.has_value()) {
    return std::vector<Route>();
  }
  const bj::value parsed = TRY(json::parse(*contents, kMaxRoutesFileBytes));
  std::vector<Route> routes = TRY(read_routes(parsed));
  // The file may hold well-formed records that break the list rules, such as a key used twice, so
  // it must pass the same check as a list about to be saved.
  TRY(validate(routes));
  return routes;
}

}  // namespace

bool is_local_ipv4(const boost::asio::ip::address_v4& address) {
  const auto [a, b, c, d] = address.to_bytes();
  // The third byte plays no part in the decision; the cast marks it as deliberately unused.
  static_cast<void>(c);
  if (d == 0 || d == 255) {
    return false;
  }
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254);
}

// Stops at the first problem in list order. The number of routes is checked before any single
// route, which also bounds the pairwise key comparison.
Result<void> validate(std::span<const Route> routes) {
  if (routes.size() > kMaxRoutes) {
    return Error(kTooMany);
  }
  for (std::size_t index = 0; index < routes.size(); ++index) {
    const Route& route = routes[index];
    if (!valid_key_and_name(routes.first(index), route)) {
      return Error(kBadKeyOrName);
    }
    if (route.transport == kAndroidMidi) {
      TRY(validate_android(route));
    } else {
      TRY(validate_network(route));
    }
  }
  return {};
}

// One bad element refuses the whole list, and its own error is replaced by the general sentence.
// The result has not been through `validate`.
Result<std::vector<Route>> read_routes(const bj::value& json) {
  const bj::array* array = json.if_array();
  if (array == nullptr) {
    return Error(kRoutesInvalid);
  }
  std::vector<Route> routes;
  routes.reserve(array->size());
  for (const bj::value& element : *array) {
    Result<Route> route = read_route(element);
    if (!route.has_value()) {
      return Error(kRoutesInvalid);
    }
    routes.push_back(std::move(route).value());
  }
  return routes;
}

bj::value to_json(const Route& route) {
  bj::object object;
  object[kFields[kKey]] = route.key;
  object[kFields[kName]] = route.name;
  object[kFields[kTransport]] = route.transport;
  object[kFields[kHost]] =
      route.host.has_value() ? bj::value(route.host->to_string()) : bj::value(nullptr);
  object[kFields[kPort]] = route.port;
  object[kFields[kService]] = record::optional_json(route.service);
  object[kFields[kBroadcast]] = route.broadcast;
  // The device key is left out when there is none, whereas an absent host is written as null.
  if (route.android.has_value()) {
    object[kFields[kAndroid]] = route.android->to_json();
  }
  return object;
}

bj::value to_json(const Found& found) {
  bj::object object;
  object["service"] = found.service;
  object["host"] = found.host.to_string();
  object["port"] = found.port;
  return object;
}

bj::value routes_json(std::span<const Route> routes) {
  bj::array array;
  array.reserve(routes.size());
  for (const Route& route : routes) {
    array.push_back(to_json(route));
  }
  return array;
}

bj::value found_json(std::span<const Found> found) {
  bj::array array;
  array.reserve(found.size());
  for (const Found& session : found) {
    array.push_back(to_json(session));
  }
  return array;
}

// Unreadable, unparsable and rule-breaking files all end in the same sentence; the specific cause
// is dropped here.
Result<std::vector<Route>> load_routes(const std::filesystem::path& file) {
  Result<std::vector<Route>> routes = read_routes_file(file);
  if (!routes.has_value()) {
    return Error(kRoutesDamaged);
  }
  return routes;
}

Result<void> save_routes(const std::filesystem::path& file, std::span<const Route> routes) {
  // Comes first so that a refused list leaves folder and file untouched.
  TRY(validate(routes));
  const std::filesystem::path folder = file.parent_path();
  // A bare file name such as "output.json" has an empty parent path and is refused rather than
  // written to the current directory.
  if (folder.empty()) {
    return Error(kNoFolder);
  }
  if (!files::make_private_folders(folder).has_value()) {
    return Error(kNotSaved);
  }
  const std::string contents = json::record_text(routes_json(routes));
  // The temporary file's name is part of the format: "output.tmp" beside "output.json".
  std::filesystem::path temporary = file;
  temporary.replace_extension("tmp");
  if (!files::write_atomically_via(file, temporary, contents, files::Privacy::Shared).has_value()) {
    return Error(kNotSaved);
  }
  return {};
}

// The pointer refers into the caller's storage and holds only while that list is neither changed
// nor destroyed. A success never carries null, so callers may dereference it directly; a failure
// names the key that was sought.
Result<const Route*> find_route(std::span<const Route> routes, std::string_view key) {
  for (const Route& route : routes) {
    if (route.key == key) {
      return &route;
    }
  }
  std::string sentence = "Uitvoerroute ontbreekt: ";
  sentence += key;
  return Error(std::move(sentence));
}

}  // namespace morvel_output
