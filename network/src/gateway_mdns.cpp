/*
 * Resolves an IPv4 address to a network interface index and hands it, with the service type, to
 * the output engine's Avahi calls for browsing and registering. restrict_to sets that index, so it
 * must run before browse or register_service to affect them; what is already open stays where it
 * is. Browse events come from one stream that next polls, while live registrations are owned by a
 * map under their full service names.
 */
#include "network/src/gateway_mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>
#include <utility>

#include "output/src/avahi_publish.h"
#include "output/src/avahi_source.h"

namespace morvel_network::gateway {
namespace {

using morvel_base::Error;
using morvel_base::Result;

// The service type as the Avahi client names it: without the domain.
constexpr std::string_view kAvahiType = "_morvel-gw._tcp";

// The index of the interface that holds `ipv4`, or -1.
int interface_holding(const std::string& ipv4) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, ipv4.c_str(), &wanted) != 1) {
    return -1;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return -1;
  }
  int index = -1;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // ifa_addr can be null for an interface without an address. Both s_addr values are in network
    // byte order, so they compare without conversion.
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted.s_addr) {
      index = static_cast<int>(::if_nametoindex(entry->ifa_name));
      break;
    }
  }
  ::freeifaddrs(list);
  // if_nametoindex answers 0 when it finds no such interface; callers test for a negative index.
  return index == 0 ? -1 : index;
}

class SystemMdns final : public MdnsDaemon {
 public:
  Result<void> restrict_to(const std::string& ipv4) override {
    const int index = interface_holding(ipv4);
    if (index < 0) {
      return Error("Netwerkaansluiting niet gevonden");
    }
    interface_ = index;
    return {};
  }

  Result<void> browse() override {
    events_ = TRY(morvel_output::open_avahi_service_events(kAvahiType, interface_));
    return {};
  }

  std::optional<SessionEvent> next() override {
    return events_ == nullptr ? std::nullopt : events_->next();
  }

  Result<std::string> register_service(const Advertisement& advertisement) override {
    std::string type(kAvahiType);
    std::unique_ptr<morvel_output::Registration> registration =
        TRY(morvel_output::register_avahi_service({advertisement.instance,
                                                   std::move(type),
                                                   advertisement.host,
                                                   {advertisement.address},
                                                   advertisement.port,
                                                   advertisement.txt,
                                                   interface_}));
    // Read before the move below empties the pointer. A registration already held under this name
    // is destroyed when the new one takes its place.
    std::string name = registration->full_name();
    registrations_.insert_or_assign(name, std::move(registration));
    return name;
  }

  void unregister(const std::string& full_name) override { registrations_.erase(full_name); }

 private:
  // -1 is Avahi's value for an unspecified interface; it stands until restrict_to succeeds.
  int interface_ = -1;
  std::unique_ptr<morvel_output::SessionEvents> events_;
  std::map<std::string, std::unique_ptr<morvel_output::Registration>> registrations_;
};

}  // namespace

Result<std::unique_ptr<MdnsDaemon>> open_system_mdns() {
  return std::unique_ptr<MdnsDaemon>(std::make_unique<SystemMdns>());
}

}  // namespace morvel_network::gateway
