// The gateway loop (Gateway::run): band evaluation, network state, the mDNS browse and
// advertisement, the candidate list and the accept limits of both listeners.
#include <arpa/inet.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/src/clock.h"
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
  const auto empty_candidates = [this] {
    if (auto list = candidates_.lock()) {
      (*list)->clear();
    }
  };
  // One thread per connection; the count is lowered by the thread when it ends.
  const auto start_thread = [this](auto serve) {
    threads_.fetch_add(1);
    try {
      std::thread([self = shared_from_this(), serve = std::move(serve)]() mutable {
        serve(*self);
        self->threads_.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      threads_.fetch_sub(1);  // The connection closes with the lambda; the loop goes on.
    }
  };
  const auto start_tunnel = [this, &start_thread](tcp::Stream stream) {
    if (tunnel_threads_.fetch_add(1) >= kTunnelThreadLimit) {
      tunnel_threads_.fetch_sub(1);
      return;  // Closed at once, without an answer.
    }
    start_thread([stream = std::move(stream)](Gateway& self) mutable {
      self.serve_tunnel(std::move(stream));
      self.tunnel_threads_.fetch_sub(1);
    });
  };
  const auto start_proxy = [this, &start_thread](tcp::Stream stream) {
    std::optional<WaitingRoom::Ticket> waiting = heads_.enter(stream);
    if (!waiting.has_value()) {
      return;
    }
    start_thread([stream = std::move(stream), ticket = std::move(*waiting)](Gateway& self) mutable {
      self.serve_proxy(std::move(stream), std::move(ticket));
    });
  };

  while (!stopped_.load()) {
    // Band evaluation, once a second.
    const auto now = morvel_base::clock::monotonic_now();
    if (now >= loop.next_evaluation) {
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

    // Network state.
    State state;
    if (!suspended_.load() && loop.band.has_value()) {
      state.on = true;
      state.address = current().lan_ipv4;
    }
    if (!(state == loop.state)) {
      raise_route_generation();
      clear_mobile_route_proof();
      loop.tunnel_listener.reset();
      loop.withdraw();
      loop.daemon.reset();
      loop.browsing = false;
      empty_candidates();
      loop.state = state;
      if (state.on) {
        Result<std::unique_ptr<MdnsDaemon>> daemon = options_.mdns();
        if (daemon.has_value()) {
          loop.daemon = std::move(daemon).value();
          if (state.address.has_value()) {
            (void)loop.daemon->restrict_to(*state.address);  // A failure keeps its interfaces.
          }
          loop.browsing = loop.daemon->browse().has_value();
        }
      }
    }

    // Provider role.
    const bool provides = enabled() && !suspended_.load() && loop.state.address.has_value();
    const bool listening = loop.tunnel_listener.has_value() && !loop.rebind &&
                           loop.tunnel_address == loop.state.address.value_or("");
    if (!(provides && listening && loop.band.has_value())) {
      loop.tunnel_listener.reset();
      loop.withdraw();
      loop.rebind = false;
      if (provides && loop.band.has_value() && loop.daemon != nullptr) {
        Result<tcp::Listener> bound = tcp::Listener::bind(*loop.state.address, kTunnelPort);
        if (bound.has_value() && bound->set_nonblocking()) {
          loop.tunnel_listener.emplace(std::move(bound).value());
          loop.tunnel_address = *loop.state.address;
          if (const std::optional<std::string> id = settings_id()) {
            Advertisement advertisement{
                "MORVEL-" + *id,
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
      }
    }

    // Browse events.
    while (loop.browsing && loop.daemon != nullptr) {
      std::optional<SessionEvent> event = loop.daemon->next();
      if (!event.has_value()) {
        break;
      }
      if (const auto* resolved = std::get_if<session_event::Resolved>(&*event)) {
        if (!loop.band.has_value() || !has_txt(*resolved, "group") ||
            txt_value(*resolved, "group") != loop.band->group || resolved->port < 1024) {
          continue;
        }
        for (const boost::asio::ip::address_v4& address : resolved->addresses) {
          if (!usable_address(address) || resolved->service == loop.advertised) {
            continue;
          }
          Candidate candidate{resolved->service, txt_value(*resolved, "epoch"), address.to_string(),
                              resolved->port};
          bool listed = false;
          bool changed_provider = false;
          bool added = false;
          {
            auto list = candidates_.lock();
            if (!list.has_value()) {
              continue;
            }
            std::vector<Candidate>& candidates = **list;
            for (const Candidate& known : candidates) {
              if (known.address == candidate.address && known.port == candidate.port) {
                listed = listed || known.epoch == candidate.epoch;
                changed_provider = changed_provider || known.name != candidate.name ||
                                   known.epoch != candidate.epoch;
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
      } else if (const auto* removed = std::get_if<session_event::Removed>(&*event)) {
        bool any = false;
        if (auto list = candidates_.lock()) {
          any = std::erase_if(**list, [&](const Candidate& known) {
                  return known.name == removed->service;
                }) > 0;
        }
        if (any) {
          raise_route_generation();
          clear_mobile_route_proof();
        }
      }
    }

    // Tunnel accept, then proxy accept: every connection that waits.
    for (std::size_t i = 0; loop.tunnel_listener.has_value() && i < kAcceptsPerPass; ++i) {
      Result<std::optional<tcp::Accepted>> accepted = loop.tunnel_listener->try_accept();
      if (!accepted.has_value() || !accepted->has_value()) {
        break;
      }
      start_tunnel(std::move((*accepted)->stream));
    }
    for (std::size_t i = 0; i < kAcceptsPerPass; ++i) {
      Result<std::optional<tcp::Accepted>> accepted = proxy_listener.try_accept();
      if (!accepted.has_value() || !accepted->has_value()) {
        break;
      }
      start_proxy(std::move((*accepted)->stream));
    }
    std::this_thread::sleep_for(kLoopPass);
  }
  loop.withdraw();
  loop.daemon.reset();
  raise_route_generation();
  clear_mobile_route_proof();
}

}  // namespace morvel_network::gateway
