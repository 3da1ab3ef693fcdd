// The bridge's web server on the band's network: while it serves it is advertised over
// multicast DNS as "_morvel-web._tcp.local." (instance "<service>-<id>", host
// "<id>.<service>.morvel.local." with the LAN addresses, TXT id, service, root, namespace),
// and the bridges heard there fill `Inner::endpoints`. The system's Avahi daemon does the
// mDNS work; a Responder owns the advertisement and the browse thread, and dropping it
// withdraws the one and stops the other. The browse does not depend on the advertisement:
// a host that cannot be advertised (no LAN address) still hears the band's other bridges.
//
//   std::unique_ptr<mdns::Responder> shared = TRY(mdns::advertise(inner, config, port));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "browser-bridge/src/server.h"
#include "output/src/browser.h"

namespace morvel_browser_bridge::server::mdns {

inline constexpr std::string_view kServiceType = "_morvel-web._tcp";

class Responder {
 public:
  virtual ~Responder() = default;
  // Why the bridge is not advertised while the browse runs; none when it is.
  virtual const std::optional<std::string>& failure() const = 0;
};

// Starts browsing, holding `inner` weakly, and advertises the bridge of `config` (with its
// installed bundle) at `port`. Fails only when the browse cannot start: "Automatisch vinden
// niet beschikbaar" (no daemon). An advertisement that cannot be made leaves the browse
// running and is the Responder's failure(): "Brugcertificaat ontbreekt", "Brugnaam niet
// beschikbaar" (no LAN address), "Brugnaam kon niet worden gedeeld" (the daemon refused the
// records).
morvel_base::Result<std::unique_ptr<Responder>> advertise(const std::shared_ptr<Inner>& inner,
                                                          const Config& config, std::uint16_t port);

// The bridge a resolved announcement names: its TXT id a UUID, its service "setlist" or "mix",
// its host exactly that id's and service's bridge host, its root 64 characters, its port 1024
// or higher. None otherwise.
std::optional<Endpoint> heard(const morvel_output::session_event::Resolved& resolved);

// Files one browse event: a bridge heard goes in under its id (a new id only while fewer than
// kMaxEndpoints are known); a removed service takes out every bridge whose id its full name
// holds. Other events change nothing; so does a poisoned lock.
void file(morvel_base::Guarded<std::map<std::string, Endpoint>>& endpoints,
          const morvel_output::SessionEvent& event);

}  // namespace morvel_browser_bridge::server::mdns
