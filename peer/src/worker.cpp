#include "peer/src/worker.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/src/clock.h"
#include "base/src/threads.h"
#include "network/src/tcp.h"
#include "output/src/udp_socket.h"
#include "peer/src/beacon.h"
#include "peer/src/session.h"
#include "peer/src/settings_file.h"

namespace morvel_peer::worker {
namespace {

using namespace std::chrono_literals;
namespace tcp = morvel_network::tcp;
namespace udp = morvel_output::udp_socket;
using config::SocketAddress;

constexpr std::size_t kMaxKnown = 16;
// Devices heard of only by beacon, not yet proved by a handshake: in all and from one sender
// address, and how many of them are dialled at a time, in all and at one address. Anyone on
// the network can send a beacon; these bounds keep such beacons from taking the table or
// every dial from the band's own devices.
constexpr std::size_t kUnconfirmed = 8;
constexpr std::size_t kUnconfirmedPerSender = 2;
constexpr std::size_t kProbes = 2;
constexpr std::size_t kProbesPerAddress = 1;
// A dialler sends its first handshake frame as soon as it is connected.
constexpr auto kFirstByte = 500ms;
constexpr std::size_t kDatagramsPerPass = 16;
constexpr auto kPass = 75ms;
constexpr auto kIdle = 150ms;
constexpr auto kBindRetry = 500ms;
constexpr auto kSpacing = 1500ms;
// A dial that found the far end busy is tried again this soon, not a whole spacing later.
constexpr auto kBusyRetry = 250ms;
// An address that closes before the handshake is through and is no device of the band this
// device has met: another band's device, any service that takes connections and closes them,
// or a band device whose slots are full. Each close in a row doubles the wait before the next
// dial, up to kMostBackoff; from kClosesShown closes in a row on, the status says so.
constexpr auto kMostBackoff = 8s;
constexpr int kClosesShown = 3;
// A device that refused this one's Hello is dialled again only this much later: the refusal
// (copied application data, another protocol) lasts until someone acts on it.
constexpr auto kRefusedRetry = 5s;
constexpr auto kDue = 10s;  // A new entry is stamped this far back: due at once.
constexpr auto kDiscoveryRetry = 2s;
constexpr auto kAdoptAfter = 2s;
constexpr std::string_view kDiscoveryDown =
    "Automatisch zoeken tijdelijk niet beschikbaar; opnieuw proberen…";
// What a dial's far end that closes during the handshake leaves this end with.
constexpr std::string_view kClosedInHandshake = "Netwerkverbinding onderbroken";
// Every address that answered closes in the handshake, and no device has proved the band code
// since the link started: the band code on this device is the likeliest cause.
constexpr std::string_view kWrongBandCode = "Bandcode klopt niet of verbinding beschadigd";
constexpr std::string_view kSeveralLeaders =
    "Meerdere oudere apparaten delen hun nummerkeuze. Kies op één bijgewerkt toestel Mij "
    "volgen; werk de andere apps bij.";

Clock::time_point now() { return morvel_base::clock::monotonic_now(); }

// Sleeps `pause`, waking early once the service stops.
void nap(const Inner& inner, Clock::duration pause) {
  const Clock::time_point until = Clock::now() + pause;
  while (!inner.stop.load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(25ms, until - Clock::now()));
  }
}

SocketAddress from_udp(const udp::Endpoint& endpoint) { return {endpoint.address, endpoint.port}; }
udp::Endpoint to_udp(const SocketAddress& address) { return {address.ip, address.port}; }
tcp::Endpoint to_tcp(const SocketAddress& address) { return {address.ip, address.port}; }

std::string dotted(const SocketAddress& address) {
  const std::string text = address.text();
  return text.substr(0, text.find(':'));
}

struct Discovered {
  SocketAddress address;
  Clock::time_point heard;
  bool confirmed = false;  // A dial to it passed the handshake.
};

// What one dial found at its address: the handshake passed, it failed, the far end closed
// before the handshake was through (session::kFarEndBusy from the handshake), the far end was
// there but had no slot free or ended the session on purpose after the handshake
// (session::kFarEndBusy, session::kFarEndLeft), or it refused this device's Hello.
enum class Outcome { Passed, Failed, Closed, Busy, Refused };

// What the dials of one run found out, and whether a device that dialled in proved the band
// code, for the worker to take on its next pass.
class Outcomes {
 public:
  void add(const SocketAddress& address, Outcome outcome) {
    const std::lock_guard lock(mutex_);
    outcomes_.emplace_back(address, outcome);
  }
  std::vector<std::pair<SocketAddress, Outcome>> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(outcomes_, {});
  }
  // A connection that dialled in opened its first message under the session's keys.
  void proved_incoming() { incoming_proved_.store(true); }
  bool incoming_proved() const { return incoming_proved_.load(); }

 private:
  std::mutex mutex_;
  std::vector<std::pair<SocketAddress, Outcome>> outcomes_;
  std::atomic<bool> incoming_proved_{false};
};

// Whether the first byte arrives on `stream` within kFirstByte. A connection that stays
// silent or closes before it is let go without a trace: it proves nothing about the band.
bool speaks_soon(const tcp::Stream& stream) {
  const Clock::time_point until = Clock::now() + kFirstByte;
  pollfd readable{stream.fd(), POLLIN, 0};
  int ready = 0;
  do {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    ready = ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  std::uint8_t byte = 0;
  return ready > 0 && ::recv(stream.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

// Counts one connection that dialled in, got an unproved place and ended without proving the
// band code: silent, given up for a newcomer, or with bytes that did not open as the band's.
void count_unproved(Inner& inner) {
  if (auto state = inner.state.lock(); state.has_value()) {
    ++(*state)->unproved;
  }
}

// Puts a session's failure into the state while its generation holds; for a dial, also into
// every peer at the dialled address. A far end that was only busy, or that ended the session
// on purpose, is no failure of the link (nor is a session this device had no slot for); a
// connection that never proved the band code is only counted.
void report(Inner& inner, std::uint64_t generation, const Result<void>& result,
            const std::optional<SocketAddress>& dialled) {
  if (result.has_value() || result.error() == session::kFarEndBusy ||
      result.error() == session::kFarEndLeft) {
    return;
  }
  if (result.error() == session::kUnproved) {
    count_unproved(inner);
    return;
  }
  auto state = inner.state.lock();
  if (!state.has_value()) {
    return;
  }
  if ((*state)->generation != generation) {
    return;
  }
  (*state)->error = result.error();
  if (!dialled.has_value()) {
    return;
  }
  for (auto& [id, peer] : (*state)->peers) {
    if (peer.address == *dialled) {
      peer.error = result.error();
    }
  }
}

// Calls the change hook once for the merges since the last call, on the worker's thread
// with no lock of the service held.
void deliver_change(Inner& inner) {
  if (!inner.change_pending.exchange(false)) {
    return;
  }
  std::function<void()> callback;
  if (auto hook = inner.change_hook.lock(kRestart); hook.has_value()) {
    callback = **hook;
  }
  if (callback) {
    callback();
  }
}

// One run of the inner loop: the sockets and tables of one generation.
class Running {
 public:
  Running(std::shared_ptr<Inner> inner, config::Config settings, std::uint64_t generation,
          std::string own_id, tcp::Listener listener)
      : inner_(std::move(inner)),
        settings_(std::move(settings)),
        generation_(generation),
        own_id_(std::move(own_id)),
        group_(settings_.group().value_or("")),
        listener_(std::move(listener)),
        port_(listener_.port()) {
    const Clock::time_point start = now();
    for (const SocketAddress& seed : settings_.seeds) {
      if (schedule_.size() < kMaxKnown) {
        schedule_[seed] = start - kDue;
      }
    }
    last_beacon_ = start - kDue;
    discovery_retry_ = start;
  }
  ~Running() { inner_->beacon_port.store(0); }

  // Passes until a gate fails.
  void loop() {
    while (pass()) {
      wait_for_pass();
    }
  }

 private:
  bool pass() {
    deliver_change(*inner_);
    if (!gate(*inner_, generation_).has_value()) {
      return false;
    }
    auto_follow();
    if (!gate(*inner_, generation_).has_value()) {
      return false;
    }
    if (inner_->sync_requested.exchange(false)) {
      sync_all();
    } else if (inner_->options.discovery && !beacons_.has_value() && now() >= discovery_retry_) {
      open_beacons();
    }
    accept_waiting();
    take_outcomes();
    forget_silent();
    if (beacons_.has_value()) {
      receive_beacons();
      send_beacon();
    }
    connect_due();
    return true;
  }

  void sync_all() {
    const Clock::time_point due = now() - kDue;
    if (auto state = gate(*inner_, generation_); state.has_value()) {
      for (const auto& [id, peer] : (*state)->peers) {
        if (schedule_.size() < kMaxKnown || schedule_.contains(peer.address)) {
          schedule_[peer.address] = due;
        }
      }
    }
    for (auto& [address, stamp] : schedule_) {
      stamp = due;
    }
    last_beacon_ = due;
    if (inner_->options.discovery && !beacons_.has_value()) {
      open_beacons();
    }
  }

  void open_beacons() {
    beacons_.reset();
    auto socket = udp::Socket::bind(to_udp(inner_->options.discovery_bind));
    if (socket.has_value() && socket->set_non_blocking().has_value() &&
        socket->set_broadcast().has_value()) {
      beacons_.emplace(std::move(socket).value());
      const auto local = beacons_->local();
      inner_->beacon_port.store(local.has_value() && local->has_value() ? (*local)->port : 0);
    }
    discovery_retry_ = now() + kDiscoveryRetry;
    if (auto state = gate(*inner_, generation_); state.has_value()) {
      if (!beacons_.has_value() && (*state)->error.empty()) {
        (*state)->error = kDiscoveryDown;
      } else if (beacons_.has_value() && (*state)->error == kDiscoveryDown) {
        (*state)->error.clear();
      }
    }
  }

  // Sleeps until the next pass is due, or sooner when the service asks for one, and takes
  // connections meanwhile as they come.
  void wait_for_pass() {
    const Clock::time_point until = Clock::now() + kPass;
    while (!inner_->stop.load()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        return;
      }
      std::array<pollfd, 2> waiting{
          {{listener_.fd(), POLLIN, 0}, {inner_->wakeup.fd(), POLLIN, 0}}};
      const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
      if ((ready < 0 && errno != EINTR) || (waiting[0].revents & (POLLERR | POLLNVAL)) != 0) {
        nap(*inner_, until - Clock::now());  // The listener is broken: only the pass goes on.
        return;
      }
      if ((waiting[0].revents & POLLIN) != 0) {
        accept_waiting();
      }
      if ((waiting[1].revents & POLLIN) != 0) {
        inner_->wakeup.take();
        return;
      }
    }
  }

  // Takes every connection that waits; each one that finds no place in the unproved pool is
  // closed at once, without a word.
  void accept_waiting() {
    while (true) {
      auto accepted = listener_.poll_accept();
      if (!accepted.has_value() || !accepted->has_value()) {
        return;
      }
      tcp::Stream stream = std::move((*accepted)->stream);
      const auto from = stream.peer_endpoint();
      auto duplicate = stream.duplicate();
      if (!from.has_value() || !duplicate.has_value()) {
        continue;  // Gone already, not IPv4, or out of descriptors.
      }
      if (const auto ticket =
              inner_->slots.begin_unproved(from->address, std::move(duplicate).value());
          ticket.has_value()) {
        start_session(std::move(stream), *ticket);
      }
    }
  }

  void receive_beacons() {
    std::array<std::uint8_t, kMaxBeacon> buffer{};
    for (std::size_t i = 0; i < kDatagramsPerPass; ++i) {
      auto received = beacons_->receive(buffer);
      if (!received.has_value() || !received->has_value()) {
        return;
      }
      const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()), (*received)->size);
      handle(from_udp((*received)->from), bytes);
    }
  }

  // A beacon is only a claim: a device enters the table unconfirmed, within the bounds on
  // unconfirmed entries, and is confirmed once a dial to it passes the handshake. A beacon
  // never moves a confirmed device; when that device really moved, it falls silent at its old
  // address, is forgotten and is found anew.
  void handle(const SocketAddress& sender, std::string_view datagram) {
    if (!config::is_local(sender.ip)) {
      return;
    }
    const std::optional<Beacon> beacon = Beacon::parse(datagram);
    if (!beacon.has_value() || !beacon->accepted_by(own_id_, group_)) {
      return;
    }
    const SocketAddress address{sender.ip, beacon->port};
    const auto known = discovered_.find(beacon->id);
    if (known != discovered_.end() && known->second.address == address) {
      known->second.heard = now();
      schedule(address);
      return;
    }
    if (known != discovered_.end() && known->second.confirmed) {
      return;
    }
    if (known == discovered_.end() && discovered_.size() >= kMaxKnown) {
      return;
    }
    std::size_t unconfirmed = 0;
    std::size_t from_sender = 0;
    for (const auto& [id, entry] : discovered_) {
      if (!entry.confirmed && id != beacon->id) {
        ++unconfirmed;
        from_sender += entry.address.ip == sender.ip ? 1 : 0;
      }
    }
    if (unconfirmed >= kUnconfirmed || from_sender >= kUnconfirmedPerSender) {
      return;
    }
    if (known != discovered_.end()) {
      unschedule(known->second.address);
    }
    discovered_[beacon->id] = Discovered{address, now(), false};
    schedule(address);
  }

  void schedule(const SocketAddress& address) {
    if (!schedule_.contains(address) && schedule_.size() < kMaxKnown) {
      schedule_[address] = now() - kDue;
    }
  }

  // Takes `address` off the schedule, unless the user gave it as a seed.
  void unschedule(const SocketAddress& address) {
    if (std::find(settings_.seeds.begin(), settings_.seeds.end(), address) ==
        settings_.seeds.end()) {
      schedule_.erase(address);
    }
  }

  // Whether `address` is known only from beacons that no handshake has proved.
  bool unproved(const SocketAddress& address) const {
    if (std::find(settings_.seeds.begin(), settings_.seeds.end(), address) !=
        settings_.seeds.end()) {
      return false;
    }
    bool claimed = false;
    for (const auto& [id, entry] : discovered_) {
      if (entry.address == address) {
        if (entry.confirmed) {
          return false;
        }
        claimed = true;
      }
    }
    return claimed;
  }

  // Whether a device of the band is known at `address`: a dial there passed the handshake in
  // this run, or a session (either way) met a device that listens there.
  bool band_device_at(const SocketAddress& address) {
    if (passed_.contains(address)) {
      return true;
    }
    const auto state = gate(*inner_, generation_);
    if (!state.has_value()) {
      return false;
    }
    return std::any_of((*state)->peers.begin(), (*state)->peers.end(),
                       [&](const auto& entry) { return entry.second.address == address; });
  }

  // Whether every address that answered a dial in this run closes in the handshake, time and
  // again, while no device proved the band code to this one: the band code is wrong here.
  bool band_code_refused() const {
    if (!passed_.empty() || outcomes_->incoming_proved() || closes_.empty()) {
      return false;
    }
    return std::all_of(closes_.begin(), closes_.end(),
                       [](const auto& entry) { return entry.second >= kClosesShown; });
  }

  // A far end that closed before the handshake was through. A band device met before was only
  // busy and is dialled again soon; any other address is dialled again later each time, and
  // after several closes in a row the status names the problem: the band code when nothing
  // proves it any more, else the dialled address's broken link.
  void closed_in_handshake(const SocketAddress& address) {
    const auto due = schedule_.find(address);
    if (band_device_at(address)) {
      if (due != schedule_.end()) {
        due->second = std::min(due->second, now() - kSpacing + kBusyRetry);
      }
      return;
    }
    const int closes = ++closes_[address];
    const Clock::duration backoff =
        std::min<Clock::duration>(kBusyRetry * (1 << std::min(closes - 1, 8)), kMostBackoff);
    if (due != schedule_.end()) {
      due->second = now() - kSpacing + backoff;
    }
    if (closes < kClosesShown) {
      return;
    }
    const std::string_view sentence = band_code_refused() ? kWrongBandCode : kClosedInHandshake;
    if (auto state = gate(*inner_, generation_); state.has_value()) {
      (*state)->error = sentence;
      for (auto& [id, peer] : (*state)->peers) {
        if (peer.address == address) {
          peer.error = sentence;
        }
      }
    }
  }

  // What the dials found: an address where the handshake passed confirms the devices claimed
  // there; one where it failed loses its unconfirmed claims and leaves the schedule. A busy
  // device is dialled again soon; a claim that no handshake proved yet counts as failed.
  void take_outcomes() {
    for (const auto& [address, outcome] : outcomes_->take()) {
      probing_.erase(address);
      const bool passed = outcome == Outcome::Passed || outcome == Outcome::Refused;
      if (passed) {
        passed_.insert(address);
        closes_.erase(address);
      }
      if (outcome == Outcome::Closed && !unproved(address)) {
        closed_in_handshake(address);
        continue;
      }
      if (outcome == Outcome::Busy && !unproved(address)) {
        if (const auto due = schedule_.find(address); due != schedule_.end()) {
          due->second = std::min(due->second, now() - kSpacing + kBusyRetry);
        }
        continue;
      }
      if (outcome == Outcome::Refused) {
        if (const auto due = schedule_.find(address); due != schedule_.end()) {
          due->second = std::max(due->second, now() - kSpacing + kRefusedRetry);
        }
      }
      bool dropped = false;
      for (auto it = discovered_.begin(); it != discovered_.end();) {
        if (it->second.address != address) {
          ++it;
        } else if (passed) {
          it->second.confirmed = true;
          ++it;
        } else if (!it->second.confirmed) {
          it = discovered_.erase(it);
          dropped = true;
        } else {
          ++it;
        }
      }
      if (dropped) {
        unschedule(address);
      }
    }
  }

  void send_beacon() {
    const Clock::time_point at = now();
    if (at - last_beacon_ <= kSpacing) {
      return;
    }
    if (inner_->options.discovery) {
      const std::string text = Beacon{1, own_id_, group_, port_}.to_text();
      (void)beacons_->send_to(
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
          to_udp(inner_->options.broadcast));
    }
    last_beacon_ = at;
  }

  // Forged beacons must not keep the table full: a device that fell silent is forgotten,
  // and so is its address unless the user gave it as a seed.
  void forget_silent() {
    const Clock::time_point at = now();
    for (auto it = discovered_.begin(); it != discovered_.end();) {
      if (at - it->second.heard < kDiscoveredExpiry) {
        ++it;
        continue;
      }
      const SocketAddress address = it->second.address;
      it = discovered_.erase(it);
      unschedule(address);
    }
  }

  // Dials what is due, in its own slots: connections that dialled in never hold these up.
  // Addresses known only from beacons get at most kProbes dials at a time.
  void connect_due() {
    const Clock::time_point at = now();
    for (auto& [address, stamp] : schedule_) {
      if (at - stamp <= kSpacing) {
        continue;
      }
      const bool probe = unproved(address);
      // Named apart: Clang 14 cannot capture a structured binding in a lambda.
      const auto& ip = address.ip;
      if (probe && (probing_.size() >= kProbes ||
                    std::count_if(probing_.begin(), probing_.end(), [&](const auto& other) {
                      return other.ip == ip;
                    }) >= static_cast<std::ptrdiff_t>(kProbesPerAddress))) {
        continue;
      }
      if (!inner_->slots.begin_outgoing()) {
        return;
      }
      stamp = at;
      if (probe) {
        probing_.insert(address);
      }
      start_outgoing(address, probe);
    }
  }

  // Session threads belong to Inner's crew: each holds its own share of Inner, so one that
  // ends after the service went touches nothing freed.
  void start_outgoing(const SocketAddress& address, bool probe) {
    const Result<void> started = inner_->sessions.start(
        "morvel-peer-ses", [inner = inner_, settings = settings_, generation = generation_,
                            port = port_, address, outcomes = outcomes_, probe] {
          const Result<void> result = [&]() -> Result<void> {
            auto stream = tcp::connect(dotted(address), address.port, 600ms);
            if (!stream.has_value()) {
              outcomes->add(address, Outcome::Failed);
              return morvel_base::Error("Apparaat niet bereikbaar");
            }
            auto opened =
                session::open(std::move(stream).value(), settings, session::Role::Initiator);
            if (!opened.has_value()) {
              const bool busy = opened.error() == session::kFarEndBusy;
              outcomes->add(address, busy ? Outcome::Closed : Outcome::Failed);
              // An address only a beacon named, whose listener does not speak the band wire:
              // anyone can send a beacon.
              return morvel_base::Error(probe && !busy ? session::kUnproved : opened.error());
            }
            outcomes->add(address, Outcome::Passed);
            Result<void> exchanged = session::exchange(inner, std::move(opened).value(), settings,
                                                       generation, port, session::Role::Initiator);
            if (!exchanged.has_value() && (exchanged.error() == session::kFarEndBusy ||
                                           exchanged.error() == session::kFarEndLeft)) {
              outcomes->add(address, Outcome::Busy);
            }
            if (!exchanged.has_value() && exchanged.error() == session::kHelloRefused) {
              outcomes->add(address, Outcome::Refused);
            }
            return exchanged;
          }();
          report(*inner, generation, result, address);
          inner->slots.end_outgoing();
          inner->wakeup.ring();  // The pass takes the outcome and may dial again.
        });
    if (!started.has_value()) {
      inner_->slots.end_outgoing();
      outcomes_->add(address, Outcome::Failed);
    }
  }

  // A connection that dialled in, holding a place in the unproved pool: it keeps that place
  // through its handshake until its first message proved the band, and then takes a session
  // slot in its stead. A stranger's connection, silent, garbled or a replayed handshake, ends
  // within the first-byte wait, the handshake's limit and the wire's time-out for that first
  // message, and never holds a session slot.
  void start_session(tcp::Stream stream, Slots::Ticket ticket) {
    auto holder = std::make_shared<tcp::Stream>(std::move(stream));
    const Result<void> started = inner_->sessions.start(
        "morvel-peer-ses", [inner = inner_, settings = settings_, generation = generation_,
                            port = port_, holder, ticket, outcomes = outcomes_] {
          IncomingPlace place(inner->slots, ticket);
          if (!speaks_soon(*holder)) {
            count_unproved(*inner);
            return;
          }
          auto opened = session::open(std::move(*holder), settings, session::Role::Responder);
          if (!opened.has_value()) {
            report(*inner, generation, morvel_base::Error(opened.error()), std::nullopt);
            return;
          }
          const Result<void> result =
              session::exchange(inner, std::move(opened).value(), settings, generation, port,
                                session::Role::Responder, [&place, &outcomes] {
                                  outcomes->proved_incoming();
                                  return place.prove();
                                });
          report(*inner, generation, result, std::nullopt);
        });
    if (!started.has_value()) {
      inner_->slots.end_unproved(ticket);
    }
  }

  void auto_follow() {
    auto locked = gate(*inner_, generation_);
    if (!locked.has_value()) {
      return;
    }
    State& state = **locked;
    if (!state.config.auto_follow) {
      return;
    }
    const Clock::time_point at = now();
    std::vector<std::string> candidates;
    for (const auto& [id, peer] : state.peers) {
      if (peer.publish && recently_seen(peer.seen, at)) {
        candidates.push_back(id);
      }
    }
    if (candidates.size() != 1) {
      state.follow_candidate.reset();
      if (candidates.size() > 1) {
        state.error = kSeveralLeaders;
      }
      return;
    }
    const std::string& id = candidates.front();
    if (!state.follow_candidate.has_value() || state.follow_candidate->first != id) {
      state.follow_candidate.emplace(id, at);
      return;
    }
    if (at - state.follow_candidate->second < kAdoptAfter) {
      return;
    }
    adopt(state, id, at);
  }

  // Follows the one leading device from now on; the same write as every settings save.
  void adopt(State& state, const std::string& id, Clock::time_point at) {
    config::Config adopted = state.config;
    adopted.follow = id;
    adopted.auto_follow = false;
    const Result<void> written =
        settings_file::replace(inner_->path, adopted.to_text(), state.settings_damaged);
    if (!written.has_value()) {
      state.error = "Leidend apparaat kon niet worden opgeslagen; volgen blijft wachten.";
      state.follow_candidate.emplace(id, at);
      return;
    }
    for (auto& [peer_id, peer] : state.peers) {
      peer.position.reset();
      peer.retired_sessions.clear();
    }
    state.settings_damaged = false;
    state.config = std::move(adopted);
    ++state.generation;
    state.listening.reset();
    state.error.clear();
    state.follow_candidate.reset();
    inner_->raise_sync();
  }

  const std::shared_ptr<Inner> inner_;
  const config::Config settings_;
  const std::uint64_t generation_;
  const std::string own_id_;
  const std::string group_;
  tcp::Listener listener_;
  const std::uint16_t port_;
  std::map<std::string, Discovered> discovered_;
  std::map<SocketAddress, Clock::time_point> schedule_;
  Clock::time_point last_beacon_;
  Clock::time_point discovery_retry_;
  std::optional<udp::Socket> beacons_;
  const std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
  std::set<SocketAddress> probing_;  // Unproved addresses being dialled now.
  std::set<SocketAddress> passed_;   // Addresses a dial passed the handshake at in this run.
  // Addresses whose far end closed in the handshake, with how many dials did so in a row.
  std::map<SocketAddress, int> closes_;
};

}  // namespace

void run(const std::shared_ptr<Inner>& inner) {
  // A listener asked for any free port keeps the port it got first: the other devices and
  // their seeds know it by that port.
  SocketAddress listen = inner->options.listen;
  while (!inner->stop.load()) {
    deliver_change(*inner);
    config::Config settings;
    std::uint64_t generation = 0;
    {
      auto state = inner->state.lock();
      if (!state.has_value()) {
        return;
      }
      settings = (*state)->config;
      generation = (*state)->generation;
    }
    if (!settings.enabled || inner->suspended.load() || inner->standalone()) {
      nap(*inner, kIdle);
      continue;
    }
    auto listener = tcp::Listener::bind(to_tcp(listen));
    if (!listener.has_value()) {
      if (auto state = inner->state.lock(); state.has_value()) {
        (*state)->error =
            "Netwerkpoort bezet of geblokkeerd; bibliotheek blijft lokaal beschikbaar";
      }
      nap(*inner, kBindRetry);
      continue;
    }
    if (listener->port() == 0) {
      return;
    }
    listen.port = listener->port();
    // Shown as listening only while the settings it serves are still the current ones: when
    // they changed meanwhile this listener closes at once, and a caller that took its port
    // would find nobody there.
    if (auto state = inner->state.lock(); state.has_value() && (*state)->generation == generation) {
      (*state)->listening = listener->port();
      (*state)->error.clear();
    }
    std::string own_id;
    {
      auto controller = inner->controller->lock(kRestart);
      if (!controller.has_value()) {
        return;
      }
      own_id = std::string((*controller)->device_identity().as_object().at("id").as_string());
    }
    Running running(inner, std::move(settings), generation, std::move(own_id),
                    std::move(listener).value());
    running.loop();
  }
}

}  // namespace morvel_peer::worker
