// The AppleMIDI session browser: keeps the table of sessions ("_apple-midi._udp.local.") found
// on the local network by mDNS, which routes can name instead of a fixed address. The mDNS
// work happens apart from the callers, behind a SessionEvents source (for the real one, on the
// Avahi client library's own thread); `poll` takes in what the source has waiting, without
// blocking. Owns its source and the table. Not thread-safe: callers hold the output
// service's state lock.
//
//   Result<Browser> browser = Browser::create();
//   browser->poll();
//   for (const Found& session : browser->discovered()) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "base/src/result.h"
#include "output/src/route.h"

namespace morvel_output {

// What an mDNS browse of AppleMIDI sessions reports.
namespace session_event {
// A service's address records were resolved. `service` is the full name; `txt` its TXT
// properties as key and value (empty for a key without a value), in the order announced.
struct Resolved {
  std::string service;
  std::uint16_t port = 0;
  std::vector<boost::asio::ip::address_v4> addresses;
  std::vector<std::pair<std::string, std::string>> txt;
  std::string host;  // The host name the SRV record names, as the daemon reports it.
};
// The value of the TXT key `key` of `resolved`; empty when it has none.
std::string txt_value(const Resolved& resolved, std::string_view key);
// A service left the network (goodbye or expiry).
struct Removed {
  std::string service;
};
// Anything else: the search started or settled, a service was seen but is not resolved yet.
struct Other {};
}  // namespace session_event
using SessionEvent =
    std::variant<session_event::Resolved, session_event::Removed, session_event::Other>;

// A source of session events, fed by mDNS work that runs apart from the browser.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // The next waiting event, or nullopt when none is waiting or the source has closed (its
  // daemon went away). Never blocks.
  virtual std::optional<SessionEvent> next() = 0;
};

class Browser {
 public:
  // At most this many sessions are in the table.
  static constexpr std::size_t kMaxFound = 32;
  // At most this many events are taken in by one poll().
  static constexpr std::size_t kMaxEventsPerPoll = 256;

  // Starts browsing on the system's mDNS responder, with an empty table; "MIDI-sessies
  // zoeken kon niet starten" when the responder cannot be reached or refuses the browse.
  static morvel_base::Result<Browser> create();
  // A browser fed by `events` (never null), with an empty table.
  explicit Browser(std::unique_ptr<SessionEvents> events);

  // Dropping the browser stops the browse and releases the table.
  ~Browser() = default;
  Browser(Browser&&) = default;
  Browser& operator=(Browser&&) = default;
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Takes in the waiting events, at most kMaxEventsPerPoll (ignored ones count too), and
  // updates the table: a resolved service is listed at the smallest of its local IPv4
  // addresses (is_local_ipv4), or dropped when it has none; a new service is left out while
  // kMaxFound others are listed; a removed service is dropped. Never blocks.
  void poll();

  // The found sessions in ascending byte order of their names.
  std::vector<Found> discovered() const;
  // The found session named `service`, if any.
  const Found* find(std::string_view service) const;

 private:
  void take(const session_event::Resolved& resolved);

  std::unique_ptr<SessionEvents> events_;
  std::map<std::string, Found, std::less<>> found_;
};

// Where a network route (not "android_midi") sends: its own host and port, or, when it names
// a service, the address and port of that found session. Refuses a route without either
// with "Routeadres ontbreekt", and a session not found (no browser, or not in its table)
// with "MIDI-sessie '" + the route's name + "' nog niet gevonden". `browser` may be null.
struct Endpoint {
  boost::asio::ip::address_v4 host;
  std::uint16_t port = 0;
};
morvel_base::Result<Endpoint> route_endpoint(const Route& route, const Browser* browser);

}  // namespace morvel_output
