// Both ends of a tunnel through a band device: the proxy's bridge path (client side) and the
// provider's Gateway::serve_tunnel.
#include <span>
#include <utility>

#include <boost/json.hpp>

#include "base/src/clock.h"
#include "base/src/uuid.h"
#include "network/src/gateway.h"
#include "network/src/proxy_head.h"

namespace morvel_network::gateway {
namespace {

using morvel_base::Error;
namespace bj = boost::json;

constexpr std::string_view kNoRoute = "Geen internet en geen brug";
// Applies to each candidate: three that do not respond can take 6 seconds before the fourth is
// tried.
constexpr std::chrono::milliseconds kDialTimeout{2'000};
constexpr std::chrono::seconds kTunnelIoTimeout{15};

// Both ends build this text themselves, and serve_tunnel refuses a request whose target differs
// from its own.
std::string target() { return std::string(kServiceHost) + ":" + std::to_string(kServicePort); }

// Only a JSON boolean true counts; a missing key, the number 1 or the text "true" does not.
bool is_ready(const bj::value& answer) {
  const bj::object* object = answer.if_object();
  if (object == nullptr) {
    return false;
  }
  const bj::value* ready = object->if_contains("ready");
  return ready != nullptr && ready->is_bool() && ready->get_bool();
}

// Lowers a count when the scope ends.
struct Lower {
  explicit Lower(std::atomic<std::uint64_t>& counted) : count(counted) {}
  // A copy would lower the same count a second time.
  Lower(const Lower&) = delete;
  std::atomic<std::uint64_t>& count;
  ~Lower() { count.fetch_sub(1); }
};

}  // namespace

// Finds a band device that completes the handshake, asks it for a tunnel and relays the client
// through it. The client hears that its tunnel is open only after the provider has answered ready,
// so before that point serve_proxy can still send a 503.
Result<void> Gateway::bridge_path(tcp::Stream& client, bool duvo,
                                  std::chrono::steady_clock::duration budget,
                                  std::uint64_t generation, bool& opened) {
  const std::optional<Band> band = band_source_();
  if (!band.has_value()) {
    return Error(kNoRoute);
  }
  // Kept from before the dialling, to compare with the network once the relay is over.
  const NetworkState network = current();
  std::vector<Candidate> listed;
  {
    auto locked = candidates_.lock();  // Released before dialling.
    if (!locked.has_value()) {
      return Error(kNoRoute);
    }
    // Copied so that slow dials do not hold the lock; later changes to the list do not affect this
    // attempt.
    listed = **locked;
  }
  std::optional<wire::Wire> tunnel;
  std::optional<Candidate> used;
  // The first candidate in list order that both connects and completes the handshake wins. If it
  // then turns out not to be ready, the request fails without trying the next one.
  for (const Candidate& candidate : listed) {
    Result<tcp::Stream> stream = tcp::connect(candidate.address, candidate.port, kDialTimeout);
    if (!stream.has_value()) {
      continue;
    }
    Result<wire::Wire> wire = wire::Wire::connect_domain(std::move(stream).value(), band->key,
                                                         wire::Role::Initiator, kTunnelPrologue);
    if (wire.has_value()) {
      tunnel.emplace(std::move(wire).value());
      used = candidate;
      break;
    }
  }
  if (!tunnel.has_value()) {
    return Error(kNoRoute);
  }
  const std::optional<std::string> id = settings_id();
  if (!id.has_value()) {
    return Error("Brug bezet");
  }
  TRY(tunnel->set_io_timeout(kTunnelIoTimeout));
  // The version, target and device id must pass the checks in serve_tunnel, which also meters the
  // traffic under that id. The last field selects the relay budget there.
  TRY(tunnel->send(Open{1, target(), *id, duvo}));
  const bj::value ready = TRY(tunnel->read<bj::value>());
  if (!is_ready(ready)) {
    return Error("Brug niet beschikbaar");
  }
  via_bridge_.store(true);
  tunnels_.fetch_add(1);
  const Lower lower(tunnels_);
  prove_mobile_route_at(used, *band, network, generation, morvel_base::clock::monotonic_now());
  const std::string_view open = proxy_head::kTunnelOpen;
  if (!client.write_all(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(open.data()), open.size()))) {
    return Error("Verbinding gesloten");
  }
  opened = true;
  Result<tcp::Stream> duplicate = client.duplicate();
  if (!duplicate.has_value()) {
    return Error("Verbinding gesloten");
  }
  // The whole budget starts here; time spent on dialling and the handshake is not deducted on this
  // side.
  const wire::Counts counts =
      TRY(wire::Wire::pipe(std::move(*tunnel), std::move(duplicate).value(), budget));
  (void)counts;  // The client side does not meter its tunnels.
  if (current() == network) {
    prove_mobile_route_at(used, *band, network, generation, morvel_base::clock::monotonic_now());
  }
  return {};
}

// The provider's half of bridge_path: handshake, request, lease, mobile dial, ready answer, relay.
// A connection that fails a check is dropped without a ready answer, which the requesting side
// sees as a failed read.
void Gateway::serve_tunnel(tcp::Stream connection) {
  if (!connection.set_blocking() || !enabled() || suspended_.load()) {
    return;
  }
  const std::optional<Band> band = band_source_();
  if (!band.has_value()) {
    return;
  }
  Result<wire::Wire> wire = wire::Wire::connect_domain(std::move(connection), band->key,
                                                       wire::Role::Responder, kTunnelPrologue);
  if (!wire.has_value()) {
    return;
  }
  Result<Open> request = wire->read<Open>();
  // Checked before the lease and the dial, so a malformed request uses neither. The device id must
  // be a UUID because it becomes the meter's key for this traffic.
  if (!request.has_value() || request->version != 1 || request->target != target() ||
      !morvel_base::uuid::is_uuid(request->device)) {
    return;
  }
  const std::chrono::steady_clock::duration budget =
      request->duvo ? options_.duvo_relay_budget : options_.relay_budget;
  // Taken while the wire is still here; the relay below moves it away.
  Result<wire::Cancellation> cancellation = wire->cancellation();
  if (!cancellation.has_value()) {
    return;
  }
  // The lease keeps its own descriptor of the wire's socket, which cancel_sessions shuts.
  Result<MobileLease> lease = mobile_lease(std::move(cancellation).value().take());
  if (!lease.has_value()) {
    return;
  }
  const auto started = morvel_base::clock::monotonic_now();
  clear_mobile_route_proof();
  const std::uint64_t generation = route_generation_.load();
  bool relayed = false;
  // Inside this lambda a return only ends the attempt, so each failure still reaches the check of
  // relayed below. The tunnel count is also lowered before that check.
  [&] {
    Result<tcp::Stream> upstream = egress_->mobile();
    if (!upstream.has_value()) {
      return;
    }
    tunnels_.fetch_add(1);
    const Lower lower(tunnels_);
    // Sent only after the mobile connection stands, because the requesting side tells its client
    // that the tunnel is open as soon as it reads this.
    if (!wire->set_io_timeout(kTunnelIoTimeout) || !wire->send(bj::value({{"ready", true}}))) {
      return;
    }
    const NetworkState network = current();
    prove_mobile_route_at(std::nullopt, *band, network, generation,
                          morvel_base::clock::monotonic_now());
    const auto spent = morvel_base::clock::monotonic_now() - started;
    // What the mobile dial and the ready answer used is deducted, with zero as the floor.
    const auto left =
        spent >= budget ? std::chrono::steady_clock::duration::zero() : budget - spent;
    Result<wire::Counts> counts =
        wire::Wire::pipe(std::move(wire).value(), std::move(upstream).value(), left);
    if (!counts.has_value()) {
      return;
    }
    relayed = true;
    if (current() == network) {
      prove_mobile_route_at(std::nullopt, *band, network, generation,
                            morvel_base::clock::monotonic_now());
    }
    // Up: what came from the requesting device through the wire; down: what went back.
    record(request->device, counts->received, counts->sent);
  }();
  // Also withdraws the proof given just before the relay, if the relay itself then failed.
  if (!relayed) {
    clear_mobile_route_proof();
  }
}

}  // namespace morvel_network::gateway
