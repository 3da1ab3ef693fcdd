// The plain-HTTP local access server's reach as the bridge reports it: the computer's LAN
// IPv4 addresses under which browsers find it, and how a certificate request advertises it.
// Reads the interface list on each call; owns nothing.
//
//   boost::json::object request = {{"id", id}, {"service", service}, {"csr", csr}};
//   local::advertise(request, service);   // Adds "local_http_port" and "lan_ipv4".
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvel_browser_bridge::server::local {

inline constexpr std::size_t kMaxAddresses = 8;
inline constexpr std::uint16_t kSetlistPort = 17775;
inline constexpr std::uint16_t kOtherPort = 17774;

// The cookie sessions of the local access server ("local-web.json"); the bridge holds one,
// empty while that server does not run in this build.
struct Store {};

// At most kMaxAddresses distinct dotted IPv4 texts, sorted as texts: the band network's LAN
// address when there is one, then the private (10/8, 172.16/12, 192.168/16) and link-local
// (169.254/16) addresses of the interfaces, loopback never. Never fails: an interface list
// that cannot be read gives fewer entries. Thread-safe.
std::vector<std::string> addresses();

// Sets "local_http_port" (kSetlistPort for exactly "setlist", else kOtherPort) and
// "lan_ipv4" (addresses()) in `object`, replacing earlier values. Thread-safe.
void advertise(boost::json::object& object, std::string_view service);

}  // namespace morvel_browser_bridge::server::local
