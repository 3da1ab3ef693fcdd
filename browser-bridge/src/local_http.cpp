/*
 * Finds the IPv4 addresses under which browsers on the same network reach this computer and writes
 * them, with a port, into a JSON object. interface_addresses walks the system's interface list,
 * where dotted turns one entry into text or drops it; addresses merges that with the LAN address
 * from the network state, and advertise stores the result. Nothing is kept between calls, so a
 * changed interface shows up at the next one.
 */
#include "browser-bridge/src/local_http.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <boost/json.hpp>

#include "base/src/record.h"
#include "network/src/network_state.h"

namespace morvel_browser_bridge::server::local {
namespace {

struct FreeIfaddrs {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using Interfaces = std::unique_ptr<ifaddrs, FreeIfaddrs>;

// Private ranges and link-local: where browsers of the band's network can reach this computer.
bool reachable_on_lan(std::uint32_t host_order, Loopback loopback) {
  const std::uint32_t a = host_order >> 24;
  const std::uint32_t b = (host_order >> 16) & 0xff;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254) || (a == 127 && loopback == Loopback::Included);
}

std::optional<std::string> dotted(const sockaddr* address, Loopback loopback) {
  // An interface may have no address at all, which getifaddrs reports as null.
  if (address == nullptr || address->sa_family != AF_INET) {
    return std::nullopt;
  }
  // Copied bytewise, so nothing here rests on the alignment or type of the listed address.
  sockaddr_in v4{};
  std::copy_n(reinterpret_cast<const unsigned char*>(address), sizeof v4,
              reinterpret_cast<unsigned char*>(&v4));
  if (!reachable_on_lan(ntohl(v4.sin_addr.s_addr), loopback)) {
    return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

std::vector<std::string> interface_addresses(Loopback loopback) {
  std::vector<std::string> list;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) == 0) {
    const Interfaces interfaces(raw);
    for (const ifaddrs* entry = interfaces.get(); entry != nullptr; entry = entry->ifa_next) {
      std::optional<std::string> text = dotted(entry->ifa_addr, loopback);
      if (text.has_value() && std::find(list.begin(), list.end(), *text) == list.end()) {
        list.push_back(std::move(*text));
      }
    }
  }
  return list;
}

std::vector<std::string> addresses() {
  std::vector<std::string> list;
  if (std::optional<std::string> lan = morvel_network::lan_ipv4(); lan.has_value()) {
    list.push_back(std::move(*lan));
  }
  for (std::string& text : interface_addresses(Loopback::Excluded)) {
    // The LAN address went in first, so the cap cannot push it out; sorting waits until the cap
    // has been applied.
    if (list.size() < kMaxAddresses && std::find(list.begin(), list.end(), text) == list.end()) {
      list.push_back(std::move(text));
    }
  }
  std::sort(list.begin(), list.end());
  return list;
}

void advertise(boost::json::object& object, std::string_view service) {
  object["local_http_port"] = service == "setlist" ? kSetlistPort : kOtherPort;
  object["lan_ipv4"] = morvel_base::record::texts_to_json(addresses());
}

}  // namespace morvel_browser_bridge::server::local
