// The mDNS facility of the gateway loop: a responder-browser for the providers of the band
// ("_morvel-gw._tcp.local.") and the registration of this device as one. The real one runs on
// the system's Avahi daemon through the output engine's browse source; tests script their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "output/src/browser.h"

namespace morvel_network::gateway {

using morvel_output::SessionEvent;
namespace session_event = morvel_output::session_event;

// One service registration, as the loop builds it when this device provides.
struct Advertisement {
  std::string instance;  // "MORVEL-" + the gateway id.
  std::string host;      // "gw-" + the gateway id + ".local."
  std::string address;   // Dotted IPv4 text.
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
};

// One responder-browser. Used by the gateway loop's thread only.
class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;
  // Works on the interface that holds `ipv4` only, from the next browse or registration on.
  virtual morvel_base::Result<void> restrict_to(const std::string& ipv4) = 0;
  // Starts browsing the providers; their events wait for next().
  virtual morvel_base::Result<void> browse() = 0;
  // The next waiting browse event, nullopt when none waits or the browse has closed. Never
  // blocks.
  virtual std::optional<SessionEvent> next() = 0;
  // Registers `advertisement`; answers its full service name.
  virtual morvel_base::Result<std::string> register_service(const Advertisement& advertisement) = 0;
  // Withdraws the registration of `full_name`; unknown names are ignored.
  virtual void unregister(const std::string& full_name) = 0;
};

// Makes a daemon; the loop calls it at each change of the network state.
using MdnsFactory = std::function<morvel_base::Result<std::unique_ptr<MdnsDaemon>>()>;

// The system's daemon (Avahi over the system D-Bus).
morvel_base::Result<std::unique_ptr<MdnsDaemon>> open_system_mdns();

}  // namespace morvel_network::gateway
