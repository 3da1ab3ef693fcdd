/*
 * Swaps one leadership message per session and turns what arrives into stored settings. exchange()
 * builds the own message from the state, lets go of the state before the wire traffic, and hands a
 * received record to adopt_endpoint(), which may enter the leader as a peer and then saves a
 * settings copy adjusted by reconcile(). Locks are taken in the order action lock, state,
 * controller; another order can deadlock. The generation passes the gate before sending and again
 * before adoption, since it may be outdated by then.
 */
#include "peer/src/leadership.h"

#include <utility>

#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "network/src/tcp.h"
#include "peer/src/swap.h"

namespace morvel_peer::leadership {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
namespace wire = morvel_network::wire;
using morvel_base::Error;

// The readers below ask for fields by their position in these lists, so here 0 is the version
// number, 1 the record and 2 the endpoint; reordering a list means changing those indexes too.
constexpr std::string_view kExtensionFields[] = {"show_leadership", "leadership", "endpoint"};
constexpr std::string_view kEndpointFields[] = {"id", "name", "address"};
constexpr std::string_view kBadEndpoint = "Leideradres ongeldig";
constexpr std::size_t kMaxName = 40;
constexpr std::size_t kMaxPeers = 16;
constexpr std::uint16_t kLowestPort = 1024;
// A leader entered from an endpoint counts as offline until a session with it succeeds.
constexpr auto kUnseen = std::chrono::seconds(9);

// Ties the address to its record: an endpoint that names another device than the leader is
// refused. The name limit counts scalars, not bytes, so 40 letters of two bytes each, 80 bytes,
// still pass.
bool valid_endpoint(const Endpoint& endpoint, const Leadership& record) {
  const std::string_view name = endpoint.name;
  return endpoint.id == record.leader && config::is_local(endpoint.address.ip) &&
         endpoint.address.port >= kLowestPort && morvel_base::text::is_utf8(name) &&
         !morvel_base::text::trim(name).empty() &&
         morvel_base::text::scalar_count(name) <= kMaxName && !morvel_base::text::has_control(name);
}

// This device's id and the name it announces, under the controller's lock.
Result<std::pair<std::string, std::string>> own_identity(Inner& inner) {
  auto controller = TRY(inner.controller->lock(kRestart));
  const bj::value identity = controller->device_identity();
  return std::pair(std::string(identity.as_object().at("id").as_string()),
                   std::string(identity.as_object().at("name").as_string()));
}

// The own message, from the state under the gate.
Result<Extension> own_extension(Inner& inner, const wire::Wire& channel, std::uint64_t generation) {
  const StateLock state = TRY(gate(inner, generation));
  const auto [id, identity_name] = TRY(own_identity(inner));
  Extension own;
  own.leadership = state->config.leadership;
  if (!own.leadership.has_value()) {
    return own;
  }
  const std::string& leader = own.leadership->leader;
  if (leader == id) {
    // The address the other side reached this device by, with the listener's port.
    const morvel_network::tcp::Stream duplicate = TRY(channel.cancellation()).take();
    const auto local = duplicate.local_endpoint();
    if (local.has_value()) {
      // When this device dialled, the connection's local port is normally a temporary one that
      // nobody can dial back. With the listener on 17768 the message carries 17768, whatever port
      // the session uses.
      const std::uint16_t port = state->listening.value_or(inner.options.listen.port);
      own.endpoint = Endpoint{id, identity_name.empty() ? state->config.name : identity_name,
                              config::SocketAddress{local->address, port}};
    }
  } else if (const auto known = state->peers.find(leader); known != state->peers.end()) {
    // A leader that is not among the peers leaves the endpoint out; the record still travels, and
    // the receiver accepts it without an address.
    own.endpoint = Endpoint{known->second.id, known->second.name, known->second.address};
  }
  return own;
}

}  // namespace

bj::value Endpoint::to_json() const {
  bj::object out;
  out.emplace("id", id);
  out.emplace("name", name);
  out.emplace("address", address.text());
  return out;
}

Result<Endpoint> Endpoint::from_json(const bj::value& json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kEndpointFields, {}));
  Endpoint out;
  out.id = TRY(fields.text(0));
  out.name = TRY(fields.text(1));
  const std::string address = TRY(fields.text(2));
  // Only the form is judged here: text without a port fails, while a public address or a port
  // below 1024 parses and is turned away later by valid_endpoint().
  const std::optional<config::SocketAddress> parsed = config::SocketAddress::parse(address);
  if (!parsed.has_value()) {
    return record::invalid_field("address");
  }
  out.address = *parsed;
  return out;
}

bj::value Extension::to_json() const {
  bj::object out;
  out.emplace("show_leadership", show_leadership);
  out.emplace("leadership", leadership.has_value() ? leadership->to_json() : bj::value(nullptr));
  out.emplace("endpoint", endpoint.has_value() ? endpoint->to_json() : bj::value(nullptr));
  return out;
}

Result<Extension> Extension::from_json(const bj::value& json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kExtensionFields, {}));
  Extension out;
  out.show_leadership = TRY(fields.integer<std::uint8_t>(0));
  if (!fields.absent(1)) {
    Leadership read = TRY(Leadership::from_json(*fields.find(1)));
    out.leadership = std::move(read);
  }
  if (!fields.absent(2)) {
    Endpoint read = TRY(Endpoint::from_json(*fields.find(2)));
    out.endpoint = std::move(read);
  }
  return out;
}

Result<void> exchange(Inner& inner, wire::Wire& channel, std::uint64_t generation,
                      wire::Role role) {
  const Extension own = TRY(own_extension(inner, channel, generation));
  std::optional<Extension> theirs = TRY(swap_responder_first(channel, own, role));
  if (!theirs.has_value()) {
    return {};
  }
  if (theirs->show_leadership != 1) {
    return Error("Onbekend leiderkeuzeprotocol");
  }
  // Without a record there is no leader for an endpoint to belong to, so only a message that lacks
  // both passes.
  if (!theirs->leadership.has_value()) {
    if (theirs->endpoint.has_value()) {
      return Error("Leideradres zonder leiderkeuze");
    }
    return {};
  }
  TRY(adopt_endpoint(inner, generation, std::move(*theirs->leadership),
                     std::move(theirs->endpoint)));
  return {};
}

Result<bool> adopt_endpoint(Inner& inner, std::uint64_t generation, Leadership record,
                            std::optional<Endpoint> endpoint) {
  if (!record.validate().has_value()) {
    return Error("Leidende nummerkeuze ongeldig");
  }
  if (endpoint.has_value() && !valid_endpoint(*endpoint, record)) {
    return Error(kBadEndpoint);
  }
  const auto action = TRY(inner.action_lock.lock(kRestart));
  StateLock locked = TRY(gate(inner, generation));
  State& state = *locked;
  const std::optional<Leadership>& stored = state.config.leadership;
  if (stored.has_value() && stored->newer_than(record)) {
    return false;
  }
  const auto [id, name] = TRY(own_identity(inner));
  // A record of this device's own lead comes back with its own endpoint: it never dials itself.
  if (endpoint.has_value() && endpoint->id != id) {
    const Clock::time_point at = morvel_base::clock::monotonic_now();
    const auto known = state.peers.find(endpoint->id);
    const bool fresh = known != state.peers.end() && recently_seen(known->second.seen, at);
    // Room matters only for a device not yet in the table: with 16 peers a known leader's entry
    // can still be replaced, a new one is skipped, and the record goes on to the steps below
    // either way.
    const bool room = known != state.peers.end() || state.peers.size() < kMaxPeers;
    if (!fresh && room) {
      Peer entered;
      entered.id = endpoint->id;
      entered.name = endpoint->name;
      entered.address = endpoint->address;
      // Nine seconds ago lies beyond the 8 s within which a peer counts as recently seen, so this
      // unproven address stays open to replacement by the next one received.
      entered.seen = at - kUnseen;
      state.peers[endpoint->id] = std::move(entered);
      inner.raise_sync();
    }
  }
  // Compared only after the peers, so that a record already stored can still bring a new address
  // for its leader.
  if (stored == record) {
    return false;
  }
  // Works on a copy: when validation fails the stored settings stay as they were, though a peer
  // entered above remains.
  config::Config settings = state.config;
  settings.leadership = std::move(record);
  reconcile(settings, id);
  TRY(settings.validate());
  TRY(save_config(inner, state, std::move(settings)));
  return true;
}

// Example: a device "a" that publishes while the record names "b" ends with publish off, follow
// "b" and auto_follow off. With its own record but publish off, neither branch applies and the
// fields stay.
void reconcile(config::Config& settings, std::string_view own_id) {
  const bool alone = !settings.publish && !settings.follow.has_value() && !settings.auto_follow;
  if (alone || !settings.leadership.has_value()) {
    return;
  }
  if (settings.leadership->leader != own_id) {
    settings.publish = false;
    settings.follow = settings.leadership->leader;
    settings.auto_follow = false;
  } else if (settings.publish) {
    settings.follow.reset();
    settings.auto_follow = false;
  }
}

}  // namespace morvel_peer::leadership
