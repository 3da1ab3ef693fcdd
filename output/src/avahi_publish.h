// One service registration on the system's Avahi daemon, reached over the system D-Bus (as
// DBUS_SYSTEM_BUS_ADDRESS names it, when set): an address record for its own host name and
// the service with its TXT properties, IPv4 only. Owns the client connection and the client
// library's event loop thread; dropping the registration withdraws it and joins that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.h"

namespace morvel_output {

struct ServiceRecord {
  std::string instance;           // "MORVEL-..."
  std::string type;               // Without the domain: "_morvel-gw._tcp".
  std::string host;               // "gw-....local" (a trailing dot is allowed).
  std::vector<std::string> ipv4;  // Dotted texts, at least one: the host's address records.
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;
  int interface = -1;  // An interface index, or -1 for every interface.
};

class Registration {
 public:
  virtual ~Registration() = default;
  // The full service name: instance, type and "local.", dot-separated.
  virtual const std::string& full_name() const = 0;
};

// Registers `record`. Fails, with the client library's description, when the daemon cannot be
// reached or refuses the records.
morvel_base::Result<std::unique_ptr<Registration>> register_avahi_service(
    const ServiceRecord& record);

}  // namespace morvel_output
