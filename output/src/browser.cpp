/*
 * Turns queued mDNS events into a table of sessions and resolves routes against it. poll() drains
 * the source and passes resolved services to take(), while discovered(), find() and
 * route_endpoint() only read what earlier polls left. A session therefore stays unknown until a
 * poll has taken in its event.
 */
#include "output/src/browser.h"

#include "output/src/avahi_source.h"

namespace morvel_output {
namespace {

using morvel_base::Error;
using morvel_base::Result;

constexpr std::string_view kCannotStart = "MIDI-sessies zoeken kon niet starten";

}  // namespace

namespace session_event {
// The first match wins when a key is repeated, and a key announced without a value looks the same
// as a missing one.
std::string txt_value(const Resolved& resolved, std::string_view key) {
  for (const auto& [name, value] : resolved.txt) {
    if (name == key) {
      return value;
    }
  }
  return {};
}
}  // namespace session_event

Result<Browser> Browser::create() {
  Result<std::unique_ptr<SessionEvents>> events = open_avahi_session_events();
  if (!events.has_value()) {
    return Error(kCannotStart);
  }
  return Browser(std::move(events).value());
}

Browser::Browser(std::unique_ptr<SessionEvents> events) : events_(std::move(events)) {}

void Browser::poll() {
  // Bounds the time one call can take: with 300 events waiting, 256 are handled now and 44 at the
  // next poll.
  for (std::size_t taken = 0; taken < kMaxEventsPerPoll; ++taken) {
    std::optional<SessionEvent> event = events_->next();
    if (!event.has_value()) {
      return;
    }
    if (const auto* resolved = std::get_if<session_event::Resolved>(&*event)) {
      take(*resolved);
    } else if (const auto* removed = std::get_if<session_event::Removed>(&*event)) {
      const auto entry = found_.find(removed->service);
      if (entry != found_.end()) {
        found_.erase(entry);
      }
    }
  }
}

void Browser::take(const session_event::Resolved& resolved) {
  // Erasing first matters twice: emplace would keep the old entry, and in a full table the update
  // needs its own slot back (32 becomes 31).
  const auto entry = found_.find(resolved.service);
  if (entry != found_.end()) {
    found_.erase(entry);
  }
  std::optional<boost::asio::ip::address_v4> chosen;
  for (const boost::asio::ip::address_v4& address : resolved.addresses) {
    if (is_local_ipv4(address) && (!chosen.has_value() || address < *chosen)) {
      chosen = address;
    }
  }
  if (!chosen.has_value() || found_.size() >= kMaxFound) {
    return;
  }
  found_.emplace(resolved.service, Found{resolved.service, *chosen, resolved.port});
}

std::vector<Found> Browser::discovered() const {
  std::vector<Found> sessions;
  sessions.reserve(found_.size());
  for (const auto& [name, session] : found_) {
    sessions.push_back(session);
  }
  return sessions;
}

// The pointer dies when a later poll removes or re-resolves the service, so copy what is needed.
const Found* Browser::find(std::string_view service) const {
  const auto entry = found_.find(service);
  return entry == found_.end() ? nullptr : &entry->second;
}

Result<Endpoint> route_endpoint(const Route& route, const Browser* browser) {
  if (!route.service.has_value()) {
    if (!route.host.has_value()) {
      return Error("Routeadres ontbreekt");
    }
    return Endpoint{*route.host, route.port};
  }
  // A named service takes precedence over the route's own host and port.
  const Found* session = browser != nullptr ? browser->find(*route.service) : nullptr;
  if (session == nullptr) {
    std::string sentence = "MIDI-sessie '";
    sentence += route.name;
    sentence += "' nog niet gevonden";
    return Error(std::move(sentence));
  }
  return Endpoint{session->host, session->port};
}

}  // namespace morvel_output
