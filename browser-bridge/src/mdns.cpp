/*
 * Announces the bridge through Avahi and keeps the map of bridges heard on the network.
 * advertise() starts the browse first and then tries registration(), whose failure is recorded in
 * the Responder while the browse goes on. The browse callback passes each event to file(), which
 * uses heard() to check an announcement before it enters the shared map under its lock.
 * registration() and heard() are two ends of one format: TXT keys, host name and service values
 * must agree in both.
 */
#include "browser-bridge/src/mdns.h"

#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/uuid.h"
#include "browser-bridge/src/local_http.h"
#include "browser-bridge/src/protocol.h"
#include "output/src/avahi_publish.h"
#include "output/src/avahi_source.h"

namespace morvel_browser_bridge::server::mdns {

using morvel_base::Error;
using morvel_base::Result;
namespace session_event = morvel_output::session_event;

namespace {

constexpr std::size_t kRootLength = 64;
constexpr std::uint16_t kLowestPort = 1024;

// Removes one dot at most. registration() announces the host with a final dot, while
// protocol::host_name() gives it without, so heard() needs this before comparing.
std::string_view without_final_dot(std::string_view host) {
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  return host;
}

class AvahiResponder final : public Responder {
 public:
  AvahiResponder(std::unique_ptr<morvel_output::Registration> registration, std::jthread browse,
                 std::optional<std::string> failure)
      : registration_(std::move(registration)),
        browse_(std::move(browse)),
        failure_(std::move(failure)) {}
  const std::optional<std::string>& failure() const override { return failure_; }

 private:
  // Null when the advertisement failed. Members are destroyed in reverse order, so being declared
  // before `browse_` keeps this alive until that thread has been joined.
  std::unique_ptr<morvel_output::Registration> registration_;
  std::jthread browse_;  // Joined first: within one look at the events.
  // Set exactly when `registration_` is null; advertise() fills the two together.
  std::optional<std::string> failure_;
};

// The advertisement of the bridge of `config` at `port`, or why there is none.
Result<std::unique_ptr<morvel_output::Registration>> registration(const Config& config,
                                                                  std::uint16_t port) {
  const identity::Identity& me = config.identity;
  // Checked before the record is built, because its root and namespace come from the bundle.
  if (!me.bundle.has_value()) {
    return Error("Brugcertificaat ontbreekt");
  }
  // The daemon announces only its own host name: the bridge's name gets the LAN addresses.
  morvel_output::ServiceRecord record;
  // The id must stay in the instance name: file() finds a removed bridge by looking for its id
  // there.
  record.instance = me.service + "-" + me.id;
  record.type = kServiceType;
  record.host = protocol::host_name(me.id, me.service) + ".";
  record.ipv4 = local::addresses();
  record.port = port;
  record.txt = {{"id", me.id},
                {"service", me.service},
                {"root", me.bundle->root_hash},
                {"namespace", me.bundle->namespace_}};
  // Without an address the announced host name would lead nowhere, so nothing is registered.
  if (record.ipv4.empty()) {
    return Error("Brugnaam niet beschikbaar");
  }
  Result<std::unique_ptr<morvel_output::Registration>> registered =
      morvel_output::register_avahi_service(record);
  if (!registered.has_value()) {
    return Error("Brugnaam kon niet worden gedeeld");
  }
  return registered;
}

}  // namespace

std::optional<Endpoint> heard(const session_event::Resolved& resolved) {
  Endpoint endpoint;
  endpoint.id = session_event::txt_value(resolved, "id");
  endpoint.service = session_event::txt_value(resolved, "service");
  endpoint.root = session_event::txt_value(resolved, "root");
  endpoint.namespace_ = session_event::txt_value(resolved, "namespace");
  endpoint.port = resolved.port;
  endpoint.host = std::string(without_final_dot(resolved.host));
  // The host is recomputed from the announced id and service, so an announcement cannot pair one
  // bridge's id with another host name. Port 1023 is refused and 1024 accepted. Missing TXT values
  // need no separate test for id, service or root, since an empty text fails these checks.
  if (!morvel_base::uuid::is_uuid(endpoint.id) ||
      (endpoint.service != "setlist" && endpoint.service != "mix") ||
      endpoint.host != protocol::host_name(endpoint.id, endpoint.service) ||
      endpoint.root.size() != kRootLength || endpoint.port < kLowestPort) {
    return std::nullopt;
  }
  for (const auto& address : resolved.addresses) {
    endpoint.addresses.push_back(address.to_string());
  }
  return endpoint;
}

void file(morvel_base::Guarded<std::map<std::string, Endpoint>>& endpoints,
          const morvel_output::SessionEvent& event) {
  if (const auto* resolved = std::get_if<session_event::Resolved>(&event)) {
    // Checked before the lock is taken, so a rejected announcement never holds up readers of the
    // map.
    std::optional<Endpoint> endpoint = heard(*resolved);
    if (!endpoint.has_value()) {
      return;
    }
    auto known = lock(endpoints);
    // A full map still accepts news of an id it already holds, so a known bridge can change its
    // address or port; only new ids are turned away.
    if (known.has_value() &&
        ((*known)->size() < kMaxEndpoints || (*known)->contains(endpoint->id))) {
      // Copied first, because the endpoint that holds the id is moved from in the next call.
      const std::string id = endpoint->id;
      (*known)->insert_or_assign(id, std::move(*endpoint));
    }
  } else if (const auto* removed = std::get_if<session_event::Removed>(&event)) {
    if (auto known = lock(endpoints); known.has_value()) {
      // A removal is matched by name alone, without TXT values. With id X, the name
      // "mix-X._morvel-web._tcp.local." contains X and drops that entry. Ids in the map have
      // passed the UUID check, so none is empty, which would match every name.
      std::erase_if(**known, [&removed](const std::pair<const std::string, Endpoint>& entry) {
        return removed->service.find(entry.first) != std::string::npos;
      });
    }
  }
}

Result<std::unique_ptr<Responder>> advertise(const std::shared_ptr<Inner>& inner,
                                             const Config& config, std::uint16_t port) {
  // The browse is the first word with the daemon: without it nothing else can work.
  const std::weak_ptr<Inner> weak = inner;
  Result<std::jthread> browse = morvel_output::follow_avahi_service(
      kServiceType, "morvel-web-mdns",
      [weak] {
        const std::shared_ptr<Inner> alive = weak.lock();
        return alive && !alive->stopping.load();
      },
      [weak](const morvel_output::SessionEvent& event) {
        if (const std::shared_ptr<Inner> alive = weak.lock()) {
          file(alive->endpoints, event);
        }
      });
  // Returning here leaves nothing to withdraw, since the registration has not been tried yet.
  if (!browse.has_value()) {
    return Error("Automatisch vinden niet beschikbaar");
  }
  Result<std::unique_ptr<morvel_output::Registration>> registered = registration(config, port);
  std::optional<std::string> failure;
  if (!registered.has_value()) {
    failure = registered.error();
  }
  return std::unique_ptr<Responder>(
      new AvahiResponder(registered.has_value() ? std::move(*registered) : nullptr,
                         std::move(*browse), std::move(failure)));
}

}  // namespace morvel_browser_bridge::server::mdns
