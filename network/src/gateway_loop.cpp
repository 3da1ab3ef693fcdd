// The gateway loop (Gateway::run): band evaluation, network state, the mDNS browse and
// advertisement, the candidate list, the accept limits of both listeners and the connection
// threads, which the loop joins.
#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/clock.h"
#include "base/src/crew.h"
#include "base/src/threads.h"
#include "network/src/gateway.h"

namespace morvel_network::gateway {
namespace {

// Private (10/8, 172.16/12, 192.168/16) or link-local (169.254/16).
bool usable_address(const boost::asio::ip::address_v4& address) {
  const std::uint32_t value = address.to_uint();
  return (value >> 24) == 10 || (value >> 20) == 0xAC1 || (value >> 16) == 0xC0A8 ||
         (value >> 16) == 0xA9FE;
}

bool has_txt(const session_event::Resolved& resolved, std::string_view key) {
  for (const auto& [name, value] : resolved.txt) {
    if (name == key) {
      return true;
    }
  }
  return false;
}

// The network state as the loop compares it: off, or on with or without a LAN address.
struct State {
  bool on = false;
  std::optional<std::string> address;
  friend bool operator==(const State&, const State&) = default;
};

}  // namespace

// What the loop keeps on its own stack between passes.
struct Gateway::Loop {
  std::chrono::steady_clock::time_point next_evaluation;
  std::optional<Band> band;
  std::optional<BandContext> context;
  std::optional<std::string> browse_group;
  bool group_known = false;  // Whether browse_group has been set once (none counts too).
  State state;
  std::unique_ptr<MdnsDaemon> daemon;
  bool browsing = false;
  std::optional<tcp::Listener> tunnel_listener;
  std::string tunnel_address;
  bool rebind = false;
  std::optional<std::string> advertised;
  // The connection threads: each joined at the next pass once it has ended, and every one when
  // the loop ends, after its socket is shut down so that a blocked read or write returns. Last
  // member: joined before the daemon and listeners go.
  morvel_base::threads::Crew connections;

  void withdraw() {
    if (advertised.has_value() && daemon != nullptr) {
      daemon->unregister(*advertised);
    }
    advertised.reset();
  }
};

void Gateway::run(tcp::Listener proxy_listener) {
  Loop loop;
  loop.next_evaluation = morvel_base::clock::monotonic_now();
  while (!stopped_.load()) {
    evaluate_band(loop);
    follow_network(loop);
    provide(loop);
    take_browse_events(loop);
    accept_connections(loop, proxy_listener);
    loop.connections.reap();
    std::this_thread::sleep_for(kLoopPass);
  }
  loop.connections.end();
  loop.withdraw();
  loop.daemon.reset();
  raise_route_generation();
  clear_mobile_route_proof();
}

void Gateway::empty_candidates() {
  if (auto list = candidates_.lock()) {
    (*list)->clear();
  }
}

// Once a second: the band, its context and the group the browse follows.
void Gateway::evaluate_band(Loop& loop) {
  const auto now = morvel_base::clock::monotonic_now();
  if (now < loop.next_evaluation) {
    return;
  }
  loop.band = band_source_();
  loop.next_evaluation = now + std::chrono::seconds(1);
  std::optional<BandContext> context;
  if (loop.band.has_value()) {
    context = BandContext::of(*loop.band);
  }
  if (context != loop.context) {
    raise_route_generation();
    clear_mobile_route_proof();
    loop.context = context;
  }
  std::optional<std::string> group;
  if (loop.band.has_value()) {
    group = loop.band->group;
  }
  if (!loop.group_known || group != loop.browse_group) {
    cancel_sessions();
    empty_candidates();
    loop.withdraw();
    loop.browse_group = group;
    loop.group_known = true;
    loop.rebind = true;
  }
}

// A change of the network state starts over: a new daemon, a new browse, no candidates.
void Gateway::follow_network(Loop& loop) {
  State state;
  if (!suspended_.load() && loop.band.has_value()) {
    state.on = true;
    state.address = current().lan_ipv4;
  }
  if (state == loop.state) {
    return;
  }
  raise_route_generation();
  clear_mobile_route_proof();
  loop.tunnel_listener.reset();
  loop.withdraw();
  loop.daemon.reset();
  loop.browsing = false;
  empty_candidates();
  loop.state = state;
  if (!state.on) {
    return;
  }
  Result<std::unique_ptr<MdnsDaemon>> daemon = options_.mdns();
  if (!daemon.has_value()) {
    return;
  }
  loop.daemon = std::move(daemon).value();
  if (state.address.has_value()) {
    (void)loop.daemon->restrict_to(*state.address);  // A failure keeps its interfaces.
  }
  loop.browsing = loop.daemon->browse().has_value();
}

// The provider role: the tunnel listener and the advertisement while this device shares.
void Gateway::provide(Loop& loop) {
  const bool provides = enabled() && !suspended_.load() && loop.state.address.has_value();
  const bool listening = loop.tunnel_listener.has_value() && !loop.rebind &&
                         loop.tunnel_address == loop.state.address.value_or("");
  if (provides && listening && loop.band.has_value()) {
    return;
  }
  loop.tunnel_listener.reset();
  loop.withdraw();
  loop.rebind = false;
  if (!provides || !loop.band.has_value() || loop.daemon == nullptr) {
    return;
  }
  Result<tcp::Listener> bound = tcp::Listener::bind(*loop.state.address, kTunnelPort);
  if (!bound.has_value() || !bound->set_nonblocking()) {
    return;
  }
  loop.tunnel_listener.emplace(std::move(bound).value());
  loop.tunnel_address = *loop.state.address;
  if (const std::optional<std::string> id = settings_id()) {
    Advertisement advertisement{"MORVEL-" + *id,
                                "gw-" + *id + ".local.",
                                *loop.state.address,
                                kTunnelPort,
                                {{"group", loop.band->group}, {"version", "1"}, {"epoch", epoch_}}};
    Result<std::string> name = loop.daemon->register_service(advertisement);
    if (name.has_value()) {
      loop.advertised = std::move(name).value();
    }
  }
}

// Every browse event that waits: providers of this band listed, removed ones forgotten.
void Gateway::take_browse_events(Loop& loop) {
  while (loop.browsing && loop.daemon != nullptr) {
    std::optional<SessionEvent> event = loop.daemon->next();
    if (!event.has_value()) {
      return;
    }
    if (const auto* resolved = std::get_if<session_event::Resolved>(&*event)) {
      list_provider(loop, *resolved);
    } else if (const auto* removed = std::get_if<session_event::Removed>(&*event)) {
      forget_provider(*removed);
    }
  }
}

void Gateway::list_provider(const Loop& loop, const session_event::Resolved& resolved) {
  if (!loop.band.has_value() || !has_txt(resolved, "group") ||
      txt_value(resolved, "group") != loop.band->group || resolved.port < 1024) {
    return;
  }
  for (const boost::asio::ip::address_v4& address : resolved.addresses) {
    if (!usable_address(address) || resolved.service == loop.advertised) {
      continue;
    }
    list_candidate(Candidate{resolved.service, txt_value(resolved, "epoch"), address.to_string(),
                             resolved.port});
  }
}

void Gateway::list_candidate(const Candidate& candidate) {
  bool listed = false;
  bool changed_provider = false;
  bool added = false;
  {
    auto list = candidates_.lock();
    if (!list.has_value()) {
      return;
    }
    std::vector<Candidate>& candidates = **list;
    for (const Candidate& known : candidates) {
      if (known.address == candidate.address && known.port == candidate.port) {
        listed = listed || known.epoch == candidate.epoch;
        changed_provider =
            changed_provider || known.name != candidate.name || known.epoch != candidate.epoch;
      }
    }
    std::erase_if(candidates, [&](const Candidate& known) {
      return known.address == candidate.address && known.port == candidate.port;
    });
    if (candidates.size() < kMaxCandidates) {
      candidates.push_back(candidate);
      added = true;
    }
  }
  if (changed_provider) {
    raise_route_generation();
    clear_mobile_route_proof();
  }
  // A provider that did not make it into the list changes nothing anyone can use.
  if (!listed && added) {
    availability_revision_.fetch_add(1);
    changed();
  }
}

void Gateway::forget_provider(const session_event::Removed& removed) {
  bool any = false;
  if (auto list = candidates_.lock()) {
    any = std::erase_if(**list,
                        [&](const Candidate& known) { return known.name == removed.service; }) > 0;
  }
  if (any) {
    raise_route_generation();
    clear_mobile_route_proof();
  }
}

// Tunnel accept, then proxy accept: every connection that waits, up to kAcceptsPerPass each.
void Gateway::accept_connections(Loop& loop, tcp::Listener& proxy_listener) {
  for (std::size_t i = 0; loop.tunnel_listener.has_value() && i < kAcceptsPerPass; ++i) {
    Result<std::optional<tcp::Accepted>> accepted = loop.tunnel_listener->try_accept();
    if (!accepted.has_value() || !accepted->has_value()) {
      break;
    }
    start_tunnel(loop, std::move((*accepted)->stream));
  }
  for (std::size_t i = 0; i < kAcceptsPerPass; ++i) {
    Result<std::optional<tcp::Accepted>> accepted = proxy_listener.try_accept();
    if (!accepted.has_value() || !accepted->has_value()) {
      break;
    }
    start_proxy(loop, std::move((*accepted)->stream));
  }
}

namespace {
// Lowers a count when it goes.
struct Lower {
  std::atomic<std::uint64_t>& count;
  ~Lower() { count.fetch_sub(1); }
};
}  // namespace

void Gateway::start_tunnel(Loop& loop, tcp::Stream stream) {
  if (tunnel_threads_.fetch_add(1) >= kTunnelThreadLimit) {
    tunnel_threads_.fetch_sub(1);
    return;  // Closed at once, without an answer.
  }
  std::function<void()> cut = stream.shutdown_hook();
  if (!cut) {
    tunnel_threads_.fetch_sub(1);
    return;
  }
  threads_.fetch_add(1);
  const Result<void> started = loop.connections.start(
      "morvel-tunnel",
      [this, stream = std::move(stream)]() mutable {
        const Lower all{threads_};
        const Lower tunnels{tunnel_threads_};
        serve_tunnel(std::move(stream));
      },
      std::move(cut));
  if (!started.has_value()) {
    threads_.fetch_sub(1);  // The connection closed with the body; the loop goes on.
    tunnel_threads_.fetch_sub(1);
  }
}

void Gateway::start_proxy(Loop& loop, tcp::Stream stream) {
  std::optional<WaitingRoom::Ticket> waiting = heads_.enter(stream);
  if (!waiting.has_value()) {
    return;
  }
  std::function<void()> cut = stream.shutdown_hook();
  if (!cut) {
    return;
  }
  threads_.fetch_add(1);
  const Result<void> started = loop.connections.start(
      "morvel-proxy",
      [this, stream = std::move(stream), ticket = std::move(*waiting)]() mutable {
        const Lower all{threads_};
        serve_proxy(std::move(stream), std::move(ticket));
      },
      std::move(cut));
  if (!started.has_value()) {
    threads_.fetch_sub(1);  // The connection closed with the body; the loop goes on.
  }
}

}  // namespace morvel_network::gateway
