#include "peer/src/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/json/object.hpp>

#include "base/src/clock.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "core/src/domain.h"
#include "core/src/following.h"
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
namespace sync = morvel_show_core::sync;
using morvel_base::Error;
using morvel_show_core::following::StampedPosition;

constexpr std::string_view kNotLocal = "Alleen lokale IPv4-verbindingen toegestaan";
constexpr std::string_view kConnectionLost = "Netwerkverbinding onderbroken";
constexpr std::string_view kBadPackage = "Synchronisatiepakket ongeldig";
// How long a session waits for another one that merges the same library: well within the
// far end's 2 s wait for this one's answer.
constexpr auto kMergePatience = std::chrono::milliseconds(500);
constexpr std::string_view kBadHello = kHelloRefused;
// The message a responder sends in place of its Reply when it refuses the Hello.
constexpr std::string_view kRefusedKey = "refused";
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

// Whether `own` already holds a revision under every revision id of `received` (of the same
// library), so that merging it could add nothing: the library that came back from a device
// that had just merged this one's, or one that a third device already brought. Checks nothing
// else of `received`.
bool holds_every_revision(const sync::Store& own, const sync::Store& received) {
  if (received.library() != own.library()) {
    return false;
  }
  const sync::Revisions& held = own.revisions();
  for (const auto& [key, item] : received.revisions()) {
    const auto found = held.find(key);
    if (found == held.end()) {
      return false;
    }
    for (const auto& [id, revision] : item) {
      if (!found->second.contains(id)) {
        return false;
      }
    }
  }
  return true;
}

// A far end whose slots are full closes the connection right after the handshake, or refuses
// the handshake itself; a closed or silent end before its Reply is that, not a broken link.
Result<void> busy_if_lost(Result<void> step) {
  if (!step.has_value() && step.error() == kConnectionLost) {
    return Error(kFarEndBusy);
  }
  return step;
}

// Whether `answer` is a responder's refusal of the Hello: an object of the one key
// "refused" with its sentence. The sentence shown is this device's own, whatever it says.
bool refusal(const bj::value& answer) {
  const bj::object* object = answer.if_object();
  if (object == nullptr || object->size() != 1) {
    return false;
  }
  const bj::value* sentence = object->if_contains(kRefusedKey);
  return sentence != nullptr && sentence->is_string();
}

// Refuses the far end's Hello: says so on the wire (a failed send changes nothing) and fails
// with the refusal's sentence.
Result<void> refuse_hello(wire::Wire& wire, Result<void> checked) {
  if (!checked.has_value() && checked.error() == kBadHello) {
    (void)wire.send(bj::value({{kRefusedKey, kBadHello}}));
  }
  return checked;
}

// The library steps below hold `swap` while their libraries travel: the caller keeps it for
// the rest of the session, which the far end ends only once it has read all of it (a send
// ends when the kernel holds the bytes, long before a slow link has carried them).
Result<void> library_as_initiator(Inner& inner, wire::Wire& wire, const config::Config& settings,
                                  std::uint64_t generation, std::uint16_t port, Hello& peer,
                                  std::optional<LibraryMemory::Claim>& swap, bool& left_out) {
  const Hello own = TRY(hello(inner, settings, port, generation));
  TRY(busy_if_lost(wire.send(own)));
  Result<bj::value> answered = wire.read<bj::value>();
  if (!answered.has_value()) {
    TRY(busy_if_lost(Error(answered.error())));
  }
  if (refusal(*answered)) {
    return Error(kHelloRefused);
  }
  Reply reply = TRY(wire::detail::from_value<Reply>(std::move(answered).value()));
  TRY(validate_hello(inner, reply.hello));
  peer = std::move(reply.hello);
  if (reply.equal) {
    left_out = peer.digest != own.digest;
    return {};
  }
  swap.emplace(inner.libraries.note_swap(peer.id));
  const std::shared_ptr<const std::string> mine = TRY(export_store(inner, generation));
  TRY(wire.send_text(*mine));
  // The responder's library merged with this one: nothing new here when this device already
  // held the responder's library as it was at its Reply.
  const wire::MessageText theirs = TRY(wire.read_text());
  return merge(inner, generation, theirs.view(), peer.digest);
}

Result<void> library_as_responder(Inner& inner, wire::Wire& wire, const config::Config& settings,
                                  std::uint64_t generation, std::uint16_t port, Hello& peer,
                                  const std::function<bool()>& proved,
                                  std::optional<LibraryMemory::Claim>& swap, bool& left_out) {
  {
    // The first message proves the band code: a stranger's bytes, a half handshake or a
    // replayed session do not open under this session's keys.
    Result<wire::MessageText> first = wire.read_text();
    if (!first.has_value()) {
      return Error(kUnproved);
    }
    if (proved && !proved()) {
      return Error(kFarEndBusy);  // No session slot: the initiator reads a busy device.
    }
    Result<bj::value> json = morvel_base::json::parse(first->view(), wire::kMessageLimit);
    if (!json.has_value()) {
      return wire::detail::not_recognised();
    }
    peer = TRY(wire::detail::from_value<Hello>(std::move(json).value()));
  }
  TRY(refuse_hello(wire, validate_hello(inner, peer)));
  const Hello own = TRY(hello(inner, settings, port, generation));
  // While another session between the same two devices swaps their libraries (each dials
  // the other), this one leaves the swap out: "equal" with differing digests tells the
  // initiator that no library follows, and a later session brings what that swap did not.
  if (own.digest != peer.digest) {
    if (std::optional<LibraryMemory::Claim> claimed = inner.libraries.claim_swap(peer.id)) {
      swap.emplace(std::move(*claimed));
    }
  }
  const bool equal = !swap.has_value();
  left_out = equal && own.digest != peer.digest;
  TRY(wire.send(Reply{own, equal}));
  if (equal) {
    return {};
  }
  {
    // The initiator's library as it was when it said hello.
    const wire::MessageText theirs = TRY(wire.read_text());
    TRY(merge(inner, generation, theirs.view(), peer.digest));
  }
  const std::shared_ptr<const std::string> merged = TRY(export_store(inner, generation));
  return wire.send_text(*merged);
}

// Whether the far end of `connection` has finished its sending (its end arrived after whole
// messages) while this end has not closed: what a band device that ends a session on purpose
// leaves behind. A reset or a far end that is merely silent is not that.
bool far_end_finished(const morvel_network::tcp::Stream& connection) {
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(connection.fd(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_CLOSE_WAIT;
}

// Ends this end's sending on `connection` and reads what the far end still sends until it
// finishes too, for at most the wire's time-out: closed with bytes unread, the connection
// would be reset, and the far end could not tell this end's choice from a broken link.
void part(const morvel_network::tcp::Stream& connection) {
  ::shutdown(connection.fd(), SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + wire::kDefaultIoTimeout;
  std::array<std::uint8_t, 16384> unread{};
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    pollfd readable{connection.fd(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return;
    }
    const ssize_t got = ::recv(connection.fd(), unread.data(), unread.size(), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return;
    }
  }
}

// How a session that failed after its handshake ends: a loss that is the far end finishing on
// purpose is kFarEndLeft; any other failure of this end parts from the far end before the
// connection closes. A connection that is lost, a far end that let it go before its Reply and
// a stranger that never proved the band code are not waited for.
Result<void> ended(const morvel_network::tcp::Stream& connection, Result<void> failed) {
  if (failed.error() == kConnectionLost) {
    return far_end_finished(connection) ? Error(kFarEndLeft) : failed;
  }
  if (failed.error() != kFarEndBusy && failed.error() != kUnproved) {
    part(connection);
  }
  return failed;
}

Result<void> steps(const std::shared_ptr<Inner>& inner, Opened& opened,
                   const config::Config& settings, std::uint64_t generation, std::uint16_t port,
                   Role role, const std::function<bool()>& proved) {
  wire::Wire& wire = opened.wire;
  Hello peer;
  std::optional<LibraryMemory::Claim> swap;
  bool left_out = false;
  if (role == Role::Initiator) {
    TRY(library_as_initiator(*inner, wire, settings, generation, port, peer, swap, left_out));
  } else {
    TRY(library_as_responder(*inner, wire, settings, generation, port, peer, proved, swap,
                             left_out));
  }
  if (left_out) {
    // The libraries are on their way in the other session between the two devices: both ends
    // end this one here. What it would remember and exchange might change this device's
    // settings (a new device follows the band's leader and takes its cue ownership over), and
    // such a change would end that other session before it merged what it carries.
    return {};
  }
  TRY(remember(*inner, generation, peer, opened.ip));
  for (const Step step : kExtensionSteps) {
    TRY(step(inner, wire, peer, generation, role));
  }
  return {};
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
  // The library only grows: whatever it was a moment ago, it holds now.
  inner.libraries.note_held(out.digest, now());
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

Result<std::shared_ptr<const std::string>> export_store(Inner& inner, std::uint64_t generation) {
  std::string digest;
  std::shared_ptr<const std::string> text;
  {
    const StateLock state = TRY(gate(inner, generation));
    auto controller = TRY(inner.controller->lock(kRestart));
    digest = controller->revision_digest();
    text = inner.libraries.sent_text(digest);
    if (text != nullptr) {
      return text;
    }
    // The text "sync/export" answers, written once per library and not once per session,
    // from the item texts the saves keep.
    text = std::make_shared<const std::string>(controller->store_text());
  }
  inner.libraries.note_held(digest, now());
  inner.libraries.keep_sent(std::move(digest), text);
  return text;
}

Result<void> merge(Inner& inner, std::uint64_t generation, std::string_view text,
                   std::optional<std::string_view> announced) {
  std::optional<LibraryMemory::Merging> claim;
  if (announced.has_value()) {
    if (inner.libraries.holds(*announced, now())) {
      return {};
    }
    // The same library may be on its way from another device too: one session merges it.
    claim.emplace(inner.libraries.claim_merge(std::string(*announced), kMergePatience));
    if (inner.libraries.holds(*announced, now())) {
      return {};
    }
  }
  // Holding every revision of the library the far end announced, this device holds it.
  const auto held = [&]() -> Result<void> {
    if (announced.has_value()) {
      inner.libraries.note_held(std::string(*announced), now());
    }
    return {};
  };
  // The band's devices hold nearly the same library: of a text of thousands of items, the
  // items this library already writes byte for byte are known and checked, and only the few
  // others are read. A text laid out otherwise is read whole.
  std::optional<std::string> unheld;
  {
    const StateLock state = TRY(gate(inner, generation));
    auto controller = TRY(inner.controller->lock(kRestart));
    unheld = controller->unheld_store_items(text);
  }
  // Reading and checking the items takes long; none of it needs a lock, so the controller is
  // held only for the merge itself and an edit on this device waits for no more.
  Result<bj::value> json =
      morvel_base::json::parse(unheld.has_value() ? *unheld : text, wire::kMessageLimit);
  if (!json.has_value()) {
    return Error("Netwerkgegevens niet herkend");
  }
  Result<sync::Store> store = sync::Store::from_json(std::move(json).value());
  if (!store.has_value()) {
    return Error(kBadPackage);
  }
  {
    const StateLock state = TRY(gate(inner, generation));
    auto controller = TRY(inner.controller->lock(kRestart));
    if (holds_every_revision(controller->data().store, *store)) {
      return held();
    }
  }
  const morvel_show_core::CheckedTransfer checked =
      TRY(morvel_show_core::CheckedTransfer::check(std::move(store).value()));
  bool changed = false;
  {
    const StateLock state = TRY(gate(inner, generation));
    auto controller = TRY(inner.controller->lock(kRestart));
    const std::string before = controller->revision_digest();
    TRY(controller->import_store(checked));
    changed = controller->revision_digest() != before;
  }
  TRY(held());
  if (changed) {
    defer_change(inner);
  }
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

Result<Opened> open(morvel_network::tcp::Stream stream, const config::Config& settings, Role role) {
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
  Result<wire::Wire> wire = wire::Wire::connect(std::move(stream), key, role);
  if (!wire.has_value()) {
    if (role == Role::Responder) {
      return Error(kUnproved);
    }
    TRY(busy_if_lost(Error(wire.error())));
    return Error(wire.error());
  }
  return Opened{std::move(wire).value(), remote->address};
}

Result<void> exchange(const std::shared_ptr<Inner>& inner, Opened opened,
                      const config::Config& settings, std::uint64_t generation, std::uint16_t port,
                      Role role, const std::function<bool()>& proved) {
  // A second descriptor on the connection: it tells how the far end left, and keeps the
  // connection open for parting after a step gave up on the wire.
  Result<wire::Cancellation> watch = opened.wire.cancellation();
  // A third one, for the link's stop to end the session at once.
  std::optional<SessionSockets::Ticket> kept;
  if (Result<wire::Cancellation> stopper = opened.wire.cancellation(); stopper.has_value()) {
    kept = inner->session_sockets.begin(std::move(stopper).value().take());
  }
  Result<void> result = steps(inner, opened, settings, generation, port, role, proved);
  if (kept.has_value()) {
    inner->session_sockets.end(*kept);
  }
  if (result.has_value() || !watch.has_value()) {
    return result;
  }
  const morvel_network::tcp::Stream connection = std::move(watch).value().take();
  return ended(connection, std::move(result));
}

Result<void> run(const std::shared_ptr<Inner>& inner, morvel_network::tcp::Stream stream,
                 const config::Config& settings, std::uint64_t generation, std::uint16_t port,
                 Role role) {
  Opened opened = TRY(open(std::move(stream), settings, role));
  return exchange(inner, std::move(opened), settings, generation, port, role);
}

}  // namespace morvel_peer::session
