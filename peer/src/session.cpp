#include "peer/src/session.h"

#include <boost/json/object.hpp>
#include <utility>

#include "base/src/clock.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/sync.h"
#include "peer/src/agenda.h"
#include "peer/src/leadership.h"
#include "peer/src/member_exchange.h"
#include "peer/src/ownership.h"
#include "peer/src/sample_source.h"
#include "peer/src/soundcheck.h"
#include "peer/src/support.h"

namespace morvel_peer::session {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;
namespace wire = morvel_network::wire;
using morvel_base::Error;
using morvel_show_core::following::StampedPosition;

constexpr std::string_view kNotLocal = "Alleen lokale IPv4-verbindingen toegestaan";
constexpr std::string_view kBadHello =
    "Apparaatidentiteit of protocol klopt niet (mogelijk gekopieerde appdata)";
constexpr std::string_view kHelloFields[] = {"version", "id", "name", "port", "digest", "position"};
constexpr std::string_view kReplyFields[] = {"hello", "equal"};
constexpr std::size_t kMaxName = 40;
constexpr auto kRetiredFor = std::chrono::seconds(60);

Clock::time_point now() { return morvel_base::clock::monotonic_now(); }

bool hex_digest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return morvel_base::text::hex_digit(c).has_value();
         });
}

bool valid_name(std::string_view name) {
  return morvel_base::text::is_utf8(name) && !morvel_base::text::trim(name).empty() &&
         morvel_base::text::scalar_count(name) <= kMaxName && !morvel_base::text::has_control(name);
}

// The extension steps after the library, in their fixed order: the cue ownership, the show
// leadership, the sample source, the agenda, the soundcheck, the member profiles and the
// support requests.
using Step = Result<void> (*)(const std::shared_ptr<Inner>&, wire::Wire&, const Hello&,
                              std::uint64_t, Role);

Result<void> cue_ownership(const std::shared_ptr<Inner>& inner, wire::Wire& wire, const Hello& peer,
                           std::uint64_t generation, Role role) {
  return ownership::exchange(*inner, wire, peer.id, generation, role);
}

Result<void> show_leadership(const std::shared_ptr<Inner>& inner, wire::Wire& wire, const Hello&,
                             std::uint64_t generation, Role role) {
  return leadership::exchange(*inner, wire, generation, role);
}

Result<void> sample_source_choice(const std::shared_ptr<Inner>& inner, wire::Wire& wire,
                                  const Hello&, std::uint64_t generation, Role role) {
  return sample_source::exchange(*inner, wire, generation, role);
}

Result<void> online_agenda(const std::shared_ptr<Inner>& inner, wire::Wire& wire, const Hello&,
                           std::uint64_t generation, Role role) {
  return agenda::exchange(*inner, wire, generation, role);
}

Result<void> soundcheck_step(const std::shared_ptr<Inner>& inner, wire::Wire& wire,
                             const Hello& peer, std::uint64_t generation, Role role) {
  return soundcheck::exchange(*inner, wire, peer.id, generation, role);
}

Result<void> member_profiles_step(const std::shared_ptr<Inner>& inner, wire::Wire& wire,
                                  const Hello& peer, std::uint64_t generation, Role role) {
  return member_profiles::exchange(*inner, wire, peer.id, generation, role);
}

Result<void> support_step(const std::shared_ptr<Inner>& inner, wire::Wire& wire, const Hello& peer,
                          std::uint64_t generation, Role role) {
  return support::exchange(*inner, wire, peer.id, generation, role);
}

constexpr Step kExtensionSteps[] = {
    &cue_ownership,         // MIDI cue ownership
    &show_leadership,       // show leadership
    &sample_source_choice,  // sample source
    &online_agenda,         // agenda
    &soundcheck_step,       // soundcheck
    &member_profiles_step,  // member profiles
    &support_step,          // support requests
};

Result<void> library_as_initiator(Inner& inner, wire::Wire& wire, const config::Config& settings,
                                  std::uint64_t generation, std::uint16_t port, Hello& peer) {
  const Hello own = TRY(hello(inner, settings, port, generation));
  TRY(wire.send(own));
  Reply reply = TRY(wire.read<Reply>());
  TRY(validate_hello(inner, reply.hello));
  peer = std::move(reply.hello);
  if (reply.equal) {
    return {};
  }
  const bj::value mine = TRY(export_store(inner, generation));
  TRY(wire.send(mine));
  bj::value theirs = TRY(wire.read<bj::value>());
  return merge(inner, generation, std::move(theirs));
}

Result<void> library_as_responder(Inner& inner, wire::Wire& wire, const config::Config& settings,
                                  std::uint64_t generation, std::uint16_t port, Hello& peer) {
  peer = TRY(wire.read<Hello>());
  TRY(validate_hello(inner, peer));
  const Hello own = TRY(hello(inner, settings, port, generation));
  const bool equal = own.digest == peer.digest;
  TRY(wire.send(Reply{own, equal}));
  if (equal) {
    return {};
  }
  bj::value theirs = TRY(wire.read<bj::value>());
  TRY(merge(inner, generation, std::move(theirs)));
  const bj::value merged = TRY(export_store(inner, generation));
  return wire.send(merged);
}

}  // namespace

bj::value Hello::to_json() const {
  bj::object out;
  out.emplace("version", version);
  out.emplace("id", id);
  out.emplace("name", name);
  out.emplace("port", port);
  out.emplace("digest", digest);
  out.emplace("position", position.has_value() ? position->to_json() : bj::value(nullptr));
  return out;
}

Result<Hello> Hello::from_json(bj::value json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kHelloFields, {}));
  Hello out;
  out.version = TRY(fields.integer<std::uint8_t>(0));
  out.id = TRY(fields.text(1));
  out.name = TRY(fields.text(2));
  out.port = TRY(fields.integer<std::uint16_t>(3));
  out.digest = TRY(fields.text(4));
  if (!fields.absent(5)) {
    StampedPosition position = TRY(StampedPosition::from_json(*fields.find(5)));
    out.position = std::move(position);
  }
  return out;
}

bj::value Reply::to_json() const {
  bj::object out;
  out.emplace("hello", hello.to_json());
  out.emplace("equal", equal);
  return out;
}

Result<Reply> Reply::from_json(bj::value json) {
  if (!json.is_object()) {
    return Error("Geen JSON-object");
  }
  const record::Fields fields = TRY(record::Fields::read(json, kReplyFields, {}));
  const bj::value* hello_json = TRY(fields.value(0));
  Hello hello = TRY(Hello::from_json(*hello_json));
  const bool equal = TRY(fields.boolean(1));
  return Reply{std::move(hello), equal};
}

Result<Hello> hello(Inner& inner, const config::Config& settings, std::uint16_t port,
                    std::uint64_t generation) {
  const StateLock state = TRY(gate(inner, generation));
  auto controller = TRY(inner.controller->lock(kRestart));
  const bj::value identity = controller->device_identity();
  const bj::object& self = identity.as_object();
  Hello out;
  out.id = std::string(self.at("id").as_string());
  const std::string_view name = self.at("name").as_string();
  out.name = name.empty() ? settings.name : std::string(name);
  out.port = port;
  out.digest = controller->revision_digest();
  if (settings.publish) {
    out.position = controller->stamped_position();
  }
  return out;
}

Result<void> validate_hello(Inner& inner, const Hello& hello) {
  if (hello.version != 1 || !morvel_base::uuid::is_uuid(hello.id)) {
    return Error(kBadHello);
  }
  {
    auto controller = TRY(inner.controller->lock(kRestart));
    if (controller->device_identity().as_object().at("id").as_string() == hello.id) {
      return Error(kBadHello);
    }
  }
  if (!valid_name(hello.name) || hello.port < 1024 || !hex_digest(hello.digest)) {
    return Error(kBadHello);
  }
  return {};
}

Result<bj::value> export_store(Inner& inner, std::uint64_t generation) {
  const StateLock state = TRY(gate(inner, generation));
  auto controller = TRY(inner.controller->lock(kRestart));
  bj::value store = TRY(controller->api("sync/export", bj::object()));
  if (!morvel_show_core::sync::Store::from_json(store).has_value()) {
    return Error("Bibliotheek niet leesbaar");
  }
  return store;
}

Result<void> merge(Inner& inner, std::uint64_t generation, bj::value store) {
  bool changed = false;
  {
    const StateLock state = TRY(gate(inner, generation));
    auto controller = TRY(inner.controller->lock(kRestart));
    const std::string before = controller->revision_digest();
    // The store moves into the body in its own storage; a value, not an object, as handing an
    // object to api() would copy the whole store.
    bj::value body = bj::object(store.storage());
    body.as_object().emplace("store", std::move(store));
    TRY(controller->api("sync/import", body));
    changed = controller->revision_digest() != before;
  }
  if (!changed) {
    return {};
  }
  defer_change(inner);
  return {};
}

Result<void> remember(Inner& inner, std::uint64_t generation, const Hello& hello,
                      const std::array<std::uint8_t, 4>& ip) {
  StateLock locked = TRY(gate(inner, generation));
  State& state = *locked;
  const Clock::time_point at = now();
  Peer peer;
  if (const auto found = state.peers.find(hello.id); found != state.peers.end()) {
    peer = found->second;
  } else {
    peer.id = hello.id;
    peer.name = hello.name;
    peer.address = {ip, hello.port};
    peer.seen = at;
  }
  std::erase_if(peer.retired_sessions,
                [&](const auto& entry) { return at - entry.second >= kRetiredFor; });

  const bool follows_this = state.config.follow == hello.id;
  const bool recent = at - peer.seen < kOnline;
  bool fresh = false;
  bool new_stretch = true;
  if (hello.position.has_value()) {
    const StampedPosition& position = *hello.position;
    if (!morvel_base::uuid::is_uuid(position.session) || position.sequence == 0) {
      return Error("Leiderbericht heeft geen geldige volgorde");
    }
    if (peer.retired_sessions.contains(position.session)) {
      fresh = false;
    } else if (!peer.position.has_value()) {
      fresh = true;
    } else if (peer.position->session != position.session) {
      peer.retired_sessions[peer.position->session] = at;
      fresh = true;
    } else if (position.sequence != peer.position->sequence) {
      fresh = position.sequence > peer.position->sequence;
      new_stretch = !recent;
    } else {
      fresh = (state.follow_pending && follows_this) || !recent;
    }
  }

  std::string problem;
  if (follows_this) {
    if (!hello.position.has_value()) {
      problem = "Dit apparaat deelt zijn nummerkeuze niet";
    } else if (!fresh) {
      problem = peer.error;
    } else {
      auto controller = TRY(inner.controller->lock(kRestart));
      const Result<bool> followed =
          controller->follow_recorder_position(hello.position->position, new_stretch);
      if (!followed.has_value()) {
        problem = followed.error();
      }
    }
  }
  peer.error = problem;
  if (fresh && problem.empty()) {
    peer.position = hello.position;
    if (state.follow_pending && follows_this) {
      state.follow_pending = false;
    }
  }
  state.error.clear();
  peer.name = hello.name;
  peer.seen = at;
  peer.address = {ip, hello.port};
  peer.publish = hello.position.has_value();
  if (state.peers.contains(hello.id) || state.peers.size() < 16) {
    state.peers[hello.id] = std::move(peer);
  }
  return {};
}

Result<Opened> open(morvel_network::tcp::Stream stream, const config::Config& settings,
                    Role role) {
  const auto remote = stream.peer_endpoint();
  if (!remote.has_value()) {
    return Error(remote.error() == "Geen IPv4-adres" ? kNotLocal : "Netwerkadres ontbreekt");
  }
  if (!config::is_local(remote->address)) {
    return Error(kNotLocal);
  }
  if (!settings.key.has_value()) {
    return Error("Bandcode ontbreekt");
  }
  const config::KeyBytes key = TRY(config::decode(*settings.key));
  const auto local = stream.local_endpoint();
  if (!local.has_value()) {
    return Error(local.error() == "Geen IPv4-adres" ? kNotLocal : "Lokaal adres ontbreekt");
  }
  wire::Wire wire = TRY(wire::Wire::connect(std::move(stream), key, role));
  return Opened{std::move(wire), remote->address};
}

Result<void> exchange(const std::shared_ptr<Inner>& inner, Opened opened,
                      const config::Config& settings, std::uint64_t generation,
                      std::uint16_t port, Role role) {
  wire::Wire& wire = opened.wire;
  Hello peer;
  if (role == Role::Initiator) {
    TRY(library_as_initiator(*inner, wire, settings, generation, port, peer));
  } else {
    TRY(library_as_responder(*inner, wire, settings, generation, port, peer));
  }
  TRY(remember(*inner, generation, peer, opened.ip));
  for (const Step step : kExtensionSteps) {
    TRY(step(inner, wire, peer, generation, role));
  }
  return {};
}

Result<void> run(const std::shared_ptr<Inner>& inner, morvel_network::tcp::Stream stream,
                 const config::Config& settings, std::uint64_t generation, std::uint16_t port,
                 Role role) {
  Opened opened = TRY(open(std::move(stream), settings, role));
  return exchange(inner, std::move(opened), settings, generation, port, role);
}

}  // namespace morvel_peer::session
