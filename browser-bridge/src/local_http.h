// The plain-HTTP local access server's reach as the bridge reports it: the computer's LAN
// IPv4 addresses under which browsers find it, and how a certificate request advertises it.
// Reads the interface list on each call; owns nothing.
//
//   boost::json::object request = {{"id", id}, {"service", service}, {"csr", csr}};
//   local::advertise(request, service);   // Adds "local_http_port" and "lan_ipv4".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "browser-bridge/src/local_http/store.h"

namespace morvel_browser_bridge::server::local {

inline constexpr std::size_t kMaxAddresses = 8;
inline constexpr std::uint16_t kSetlistPort = 17775;
inline constexpr std::uint16_t kOtherPort = 17774;

enum class Loopback { Included, Excluded };

// The IPv4 addresses of this computer's interfaces in the private and link-local ranges
// (and 127.0.0.0/8 when `loopback` says so), in the interface list's order, each once; none
// when the list cannot be read. Thread-safe.
std::vector<std::string> interface_addresses(Loopback loopback);

// At most kMaxAddresses distinct dotted IPv4 texts, sorted as texts: the band network's LAN
// address when there is one, then the private (10/8, 172.16/12, 192.168/16) and link-local
// (169.254/16) addresses of the interfaces, loopback never. Never fails: an interface list
// that cannot be read gives fewer entries. Thread-safe.
std::vector<std::string> addresses();

// Sets "local_http_port" (kSetlistPort for exactly "setlist", else kOtherPort) and
// "lan_ipv4" (addresses()) in `object`, replacing earlier values. Thread-safe.
void advertise(boost::json::object& object, std::string_view service);

}  // namespace morvel_browser_bridge::server::local
