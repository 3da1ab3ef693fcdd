// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the module's header brings Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"
// GCC 12 takes the frame of a coroutine with several suspension points for a mismatched
// allocation; Asio's frames are allocated and freed by the same promise operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "browser-bridge/src/connection.h"

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/src/json.h"
#include "base/src/text.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/blocking_pool.h"
#include "browser-bridge/src/config_change.h"
#include "browser-bridge/src/profile_request.h"
#include "browser-bridge/src/stream.h"
#include "browser-bridge/src/web_bridge.h"

namespace morvel_browser_bridge::server {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using morvel_base::Error;
using morvel_base::Result;
using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeWait = std::chrono::seconds(30);
constexpr auto kTick = std::chrono::milliseconds(150);
constexpr auto kSilence = std::chrono::seconds(45);
constexpr std::size_t kPairingCodeBytes = 64;
constexpr std::size_t kNameScalars = 40;
constexpr std::size_t kMaxPathBytes = 80;  // Refused from here.
constexpr std::size_t kMaxSeenIds = 100'000;
constexpr std::size_t kStoredReplies = 128;
// The stored replies' texts together: two library replies of the largest size fit, and a
// connection never holds 128 of them (close to a gigabyte).
constexpr std::size_t kStoredReplyBytes = 16 << 20;
constexpr std::string_view kProtocol = "morvel-browser-1";
constexpr std::string_view kLocalProtocol = "morvel-local-browser-1";
constexpr std::string_view kDefaultName = "Webapparaat";
constexpr std::string_view kClosed = "Webverbinding gesloten";
constexpr std::string_view kBroken = "Webverbinding beschadigd";
constexpr std::string_view kTooLarge = "Bibliotheekpakket is te groot";
constexpr std::string_view kAlreadyDone =
    "Deze opdracht is al verwerkt; haal de actuele toestand op.";
constexpr std::size_t kMaxProfileReply = 524'288;
constexpr std::string_view kSnapshotProtocol = "morvel-member-profile-lan-1";

std::string hex_uuid() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : morvel_base::uuid::new_v4_bytes()) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

// The first `count` Unicode scalar values of the valid UTF-8 `text`.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    morvel_base::text::next_scalar(text, pos);
  }
  return std::string(text.substr(0, pos));
}

const bj::value* member(const bj::value& message, std::string_view name) {
  const bj::object* object = message.if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

std::optional<std::string> string_member(const bj::value& message, std::string_view name) {
  const bj::value* found = member(message, name);
  if (found == nullptr || !found->is_string()) {
    return std::nullopt;
  }
  return std::string(found->get_string());
}

// The grant ids that still admit a browser, ascending: unexpired, not revoked here.
std::vector<std::string> live_links(const Config& config) {
  std::vector<std::string> ids;
  const std::uint64_t now = grants::now();
  for (const auto& [id, link] : config.issued) {
    if (link.expires > now && !config.revoked_here(id)) {
      ids.push_back(id);
    }
  }
  return ids;
}

bj::array endpoint_list(Inner& inner, std::string_view root_hash, std::string_view namespace_,
                        std::string_view service) {
  bj::array list;
  for (const Endpoint& endpoint : endpoints(inner, root_hash, namespace_, service)) {
    list.push_back(endpoint.to_json());
  }
  return list;
}

bj::array endpoint_list(Inner& inner, const identity::Bundle& bundle, std::string_view service) {
  return endpoint_list(inner, bundle.root_hash, bundle.namespace_, service);
}

// What a pairing message may be given for the open code `open`: the grant stored for the
// same browser and key when the code was used before, or none when it is still free.
Result<std::optional<grants::Grant>> earlier_use(const Pairing& open,
                                                 const std::optional<std::string>& browser,
                                                 const std::optional<std::string>& public_key,
                                                 std::string_view token) {
  if (grants::now() >= open.expires ||
      identity::hash(std::span(reinterpret_cast<const std::uint8_t*>(token.data()),
                               token.size())) != open.hash) {
    return Error("Koppelcode verlopen of ongeldig");
  }
  if (!open.used.has_value()) {
    return std::optional<grants::Grant>();
  }
  const Result<grants::Claims> used = grants::Claims::read(open.used->payload);
  if (!used.has_value()) {
    return Error("Koppelen mislukt");
  }
  if (browser == used->browser && public_key == used->public_key) {
    return std::optional<grants::Grant>(*open.used);
  }
  return Error("Deze code is al gebruikt door een ander apparaat");
}

// Pairing against the open code. The code is checked under the config lock and then the
// pairing lock, the grant signed with neither held, and the code checked again inside the
// change that saves the link, under the save lock, which every pairing's change takes: two
// browsers cannot both take one code, and the grant is handed out only once the file holds
// its link. The save runs with the config lock free. Blocks (a signature, a file save): runs
// on the blocking pool.
Result<grants::Grant> pair(Inner& inner, const identity::Identity& identity,
                           const bj::value& message) {
  const bj::value* token = member(message, "token");
  if (token == nullptr || !token->is_string()) {
    return Error("Koppelcode ontbreekt");
  }
  if (token->get_string().size() != kPairingCodeBytes) {
    return Error("Koppelcode ongeldig");
  }
  const std::string_view code = token->get_string();
  const std::optional<std::string> browser = string_member(message, "browser");
  const std::optional<std::string> public_key = string_member(message, "public_key");
  Pairing seen;
  {
    auto config = TRY(lock(inner.config));
    auto pairing = TRY(lock(inner.pairing));
    if (!pairing->has_value()) {
      return Error("Maak een nieuwe koppelcode in de native app");
    }
    if (std::optional<grants::Grant> again =
            TRY(earlier_use(**pairing, browser, public_key, code))) {
      return std::move(*again);
    }
    seen = **pairing;
  }
  if (!browser.has_value()) {
    return Error("Browseridentiteit ontbreekt");
  }
  if (!public_key.has_value()) {
    return Error("Browsersleutel ontbreekt");
  }
  grants::Grant grant =
      TRY(grants::Grant::issue(identity, *browser, *public_key, seen.member, seen.writable));
  const Result<grants::Claims> claims = grants::Claims::read(grant.payload);
  if (!claims.has_value()) {
    return Error("Koppelen mislukt");
  }
  const std::optional<std::string> name = string_member(message, "name");
  // Held until the code records its use: no other pairing, and no new code, comes between.
  ConfigChange change = TRY(ConfigChange::begin(inner));
  {
    auto pairing = TRY(lock(inner.pairing));
    // The same code still open: not replaced, not expired, not taken meanwhile.
    if (!pairing->has_value() || (*pairing)->hash != seen.hash ||
        (*pairing)->member != seen.member || (*pairing)->writable != seen.writable) {
      return Error("Koppelcode verlopen of ongeldig");
    }
    if (std::optional<grants::Grant> again =
            TRY(earlier_use(**pairing, browser, public_key, code))) {
      return std::move(*again);
    }
  }
  Config& copy = change.copy();
  // Expired links can never be used again: they give up their place first.
  copy.drop_expired_links(grants::now());
  if (copy.issued.size() >= kMaxLinks) {
    return Error("Te veel webkoppelingen");
  }
  copy.issued[claims->id] =
      Issued{claims->browser, first_scalars(name.value_or(std::string(kDefaultName)), kNameScalars),
             claims->member, claims->expires};
  TRY(change.commit());
  // Only this change could have touched the code since it was checked. The link is saved:
  // its grant goes to the browser even when the pairing lock is poisoned (no one can pair
  // after that).
  if (auto pairing = lock(inner.pairing);
      pairing.has_value() && (*pairing)->has_value() && (**pairing)->hash == seen.hash) {
    (**pairing)->used = grant;
  }
  return grant;
}

// A local socket's replies name their connection: the local client drops any reply that
// does not carry its epoch.
void stamp_reply(bool local, const std::string& epoch, bj::object& message) {
  if (local && message.contains("type") && message.at("type") == "reply") {
    message["epoch"] = epoch;
  }
}

// One connection's record: what the handshake established and the request state.
struct Session {
  std::shared_ptr<Inner> inner;
  std::shared_ptr<web::WebSocket> socket;
  asio::thread_pool* blocking = nullptr;  // The server's; outlives the connection.
  std::string epoch = morvel_base::uuid::new_v4();
  std::string nonce = hex_uuid() + hex_uuid();
  identity::Identity identity;
  grants::Claims claims;
  // The cookie session of a local socket; its claims are the connection's from the start.
  std::optional<LocalLink> local;
  // Set when the connection ends; the assistant's sinks read it.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<stream::PushQueue> pushes;

  std::uint64_t last_seq = 0;
  std::unordered_set<std::string> seen_ids;
  std::deque<std::pair<std::string, web::TextFrame>> recent_replies;  // (id, reply framed)
  std::size_t recent_bytes = 0;  // The texts of recent_replies together.
  Clock::time_point last_received = Clock::now();
  std::uint64_t last_version = 0;

  void stamp(bj::object& message) const { stamp_reply(local.has_value(), epoch, message); }

  Result<void> send(const bj::value& message) {
    if (local.has_value() && message.is_object()) {
      bj::object stamped = message.as_object();
      stamp(stamped);
      if (!socket->send(message_text(stamped)).has_value()) {
        return Error(std::string(kClosed));
      }
      return {};
    }
    if (!socket->send(message_text(message)).has_value()) {
      return Error(std::string(kClosed));
    }
    return {};
  }

  asio::awaitable<Result<bj::value>> receive(Clock::duration wait) {
    const web::WebSocket::Received received = co_await socket->receive(wait);
    switch (received.kind) {
      case web::WebSocket::Received::Kind::Closed:
        co_return Error(std::string(kClosed));
      case web::WebSocket::Received::Kind::Broken:
        co_return Error(std::string(kBroken));
      case web::WebSocket::Received::Kind::TimedOut:
        co_return Error("Webverbinding verlopen");
      case web::WebSocket::Received::Kind::Message:
        break;
    }
    if (received.binary) {
      co_return Error("Gebruik tekstberichten voor de webbrug");
    }
    Result<bj::value> parsed = morvel_base::json::parse(received.text, web::kMaxMessageBytes);
    if (!parsed.has_value()) {
      co_return Error("Webbericht ongeldig");
    }
    co_return parsed;
  }
};

std::optional<std::string> local_key(const Session& session) {
  return session.local.has_value() ? std::optional(session.local->key) : std::nullopt;
}

bj::object challenge(const Session& session) {
  const identity::Bundle& bundle = *session.identity.bundle;
  bj::object message;
  message["type"] = "challenge";
  message["protocol"] = session.local.has_value() ? kLocalProtocol : kProtocol;
  message["bridge"] = session.identity.id;
  message["epoch"] = session.epoch;
  message["nonce"] = session.nonce;
  message["root"] = bundle.root_hash;
  message["namespace"] = bundle.namespace_;
  message["service"] = session.identity.service;
  return message;
}

// The handler's part of "ready": the live links handed over, its features and whether it
// has a watch key. It may block (files, the application's locks): run on the blocking pool.
struct HandlerReady {
  bj::array features;
  bool notifications = false;
};

asio::awaitable<Result<bj::object>> ready(Session& session) {
  Inner& inner = *session.inner;
  if (Result<void> admitted = ensure_connection(inner, session.claims, local_key(session));
      !admitted.has_value()) {
    co_return Error(admitted.error());
  }
  Result<Config> config = copy_config(inner);
  if (!config.has_value()) {
    co_return Error(config.error());
  }
  std::function<HandlerReady()> work = [handler = inner.handler, id = session.identity.id,
                                        links = live_links(*config)] {
    handler->duvo_grants(id, links);
    HandlerReady answer;
    for (const std::string& feature : handler->features()) {
      answer.features.emplace_back(feature);
    }
    answer.notifications = handler->watch_key().has_value();
    return answer;
  };
  std::optional<HandlerReady> handler = co_await run_on_pool(*session.blocking, std::move(work));
  if (!handler.has_value()) {
    co_return Error("Brugtaak onderbroken");
  }
  const identity::Bundle& bundle = *session.identity.bundle;
  bj::object message;
  message["type"] = "ready";
  message["bridge"] = session.identity.id;
  message["root"] = bundle.root_hash;
  message["namespace"] = bundle.namespace_;
  message["features"] = std::move(handler->features);
  message["notifications"] = handler->notifications;
  message["epoch"] = session.epoch;
  message["service"] = session.claims.service;
  message["member"] =
      session.claims.member.has_value() ? bj::value(*session.claims.member) : bj::value(nullptr);
  message["writable"] = session.claims.writable;
  message["endpoints"] = endpoint_list(inner, bundle, session.claims.service);
  co_return message;
}

// From the challenge to "ready"; the text that ends the connection otherwise.
asio::awaitable<Result<void>> handshake(Session& session) {
  {
    Result<Config> config = copy_config(*session.inner);
    if (!config.has_value()) {
      co_return Error(config.error());
    }
    session.identity = std::move(config->identity);
  }
  if (!session.identity.bundle.has_value()) {
    co_return Error("Brug niet ingericht");
  }
  if (Result<void> sent = session.send(challenge(session)); !sent.has_value()) {
    co_return sent;
  }
  Result<bj::value> first = co_await session.receive(kHandshakeWait);
  if (!first.has_value()) {
    co_return Error(first.error());
  }
  const std::optional<std::string> type = string_member(*first, "type");
  if (session.local.has_value()) {
    // The cookie session was checked at the upgrade and is looked up again at every check.
    if (type != "auth-local") {
      co_return Error("Lokale webaanmelding ontbreekt");
    }
    session.claims = session.local->claims;
    Result<bj::object> message = co_await ready(session);
    if (!message.has_value()) {
      co_return Error(message.error());
    }
    co_return session.send(*message);
  }
  Result<grants::Grant> grant = Error("Koppel de webapp eerst");
  if (type == "pair") {
    std::function<Result<grants::Grant>()> work = [inner = session.inner,
                                                   identity = session.identity, message = *first] {
      return pair(*inner, identity, message);
    };
    std::optional<Result<grants::Grant>> paired =
        co_await run_on_pool(*session.blocking, std::move(work));
    grant =
        paired.has_value() ? std::move(*paired) : Result<grants::Grant>(Error("Koppelen mislukt"));
  } else if (type == "auth") {
    const bj::value* presented = member(*first, "grant");
    grant = presented == nullptr ? Result<grants::Grant>(Error("Browsertoegang ontbreekt"))
                                 : grants::Grant::read(*presented);
    if (!grant.has_value()) {
      grant = Error("Browsertoegang ontbreekt");
    }
  }
  if (!grant.has_value()) {
    co_return Error(grant.error());
  }
  Result<grants::Claims> claims = grant->verify(session.identity);
  if (!claims.has_value()) {
    co_return Error(claims.error());
  }
  bj::object prove;
  prove["type"] = "prove";
  prove["grant"] = grant->to_json();
  if (Result<void> sent = session.send(prove); !sent.has_value()) {
    co_return sent;
  }
  Result<bj::value> answer = co_await session.receive(kHandshakeWait);
  if (!answer.has_value()) {
    co_return Error(answer.error());
  }
  const std::optional<std::string> proof = string_member(*answer, "proof");
  if (!proof.has_value()) {
    co_return Error("Bewijs van browsersleutel ontbreekt");
  }
  if (Result<void> proven =
          grant->prove(*claims, session.identity.id, session.epoch, session.nonce, *proof);
      !proven.has_value()) {
    co_return proven;
  }
  session.claims = std::move(*claims);
  // Proved: the socket leaves the server's waiting room for one of the served places.
  if (!session.socket->take_place()) {
    co_return Error("Koppeling niet toegestaan");
  }
  Result<bj::object> message = co_await ready(session);
  if (!message.has_value()) {
    co_return Error(message.error());
  }
  co_return session.send(*message);
}

bj::object reply(std::string_view id, Result<bj::value> result) {
  bj::object message;
  message["type"] = "reply";
  message["id"] = id;
  message["ok"] = result.has_value();
  if (result.has_value()) {
    message["value"] = std::move(*result);
  } else {
    message["error"] = result.error();
  }
  return message;
}

// Bytes a JSON text of `value` takes, about: a little more than its strings, whose quotation
// marks are escaped (a library store is JSON inside a string), and a few bytes per value.
std::size_t text_size_hint(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::string:
      return value.get_string().size() + value.get_string().size() / 6 + 2;
    case bj::kind::array: {
      std::size_t size = 2;
      for (const bj::value& element : value.get_array()) {
        size += text_size_hint(element) + 1;
      }
      return size;
    }
    case bj::kind::object: {
      std::size_t size = 2;
      for (const bj::key_value_pair& member : value.get_object()) {
        size += member.key().size() + 4 + text_size_hint(member.value());
      }
      return size;
    }
    default:
      return 24;
  }
}

// The message text of `value` after TextFrame::kRoom bytes of room for its frame's header,
// written into a buffer of about its size at once.
std::string framed_text(const bj::value& value) {
  std::string text;
  text.reserve(web::TextFrame::kRoom + text_size_hint(value));
  text.assign(web::TextFrame::kRoom, '\0');
  morvel_base::json::append_canonical(text, value);
  return text;
}

// The text of a reply as it goes out: stamped with the epoch on a local link, and a reply
// the browser would refuse for its size (a library near the store's limit, with the
// endpoints beside it) goes as a refusal instead, so the connection stays and the browser
// learns why. Touches no connection state, so a large reply is written out where the handler
// ran, off the socket's strand, and framed there once: the frame is what goes out and what is
// kept for a resent id.
web::TextFrame reply_frame(bool local, const std::string& epoch, std::string_view id,
                           bj::object message) {
  stamp_reply(local, epoch, message);
  std::string text = framed_text(message);
  if (text.size() - web::TextFrame::kRoom > web::kMaxMessageBytes) {
    bj::object refused = reply(id, Error(std::string(kTooLarge)));
    stamp_reply(local, epoch, refused);
    text = framed_text(refused);
  }
  return web::TextFrame::in_place(std::move(text));
}

// Sends a reply's text and keeps it for a repeated request with the same id.
Result<void> send_stored_frame(Session& session, std::string_view id, web::TextFrame frame) {
  if (!session.socket->send(frame).has_value()) {
    return Error(std::string(kClosed));
  }
  session.recent_bytes += frame.text().size();
  session.recent_replies.emplace_back(std::string(id), std::move(frame));
  while (session.recent_replies.size() > kStoredReplies ||
         (session.recent_bytes > kStoredReplyBytes && session.recent_replies.size() > 1)) {
    session.recent_bytes -= session.recent_replies.front().second.text().size();
    session.recent_replies.pop_front();
  }
  return {};
}

// Sends `message` as reply_frame writes it and keeps it for a resent id.
Result<void> send_stored(Session& session, std::string_view id, bj::object message) {
  return send_stored_frame(
      session, id, reply_frame(session.local.has_value(), session.epoch, id, std::move(message)));
}

Result<bj::value> touch(Inner& inner) {
  std::shared_ptr<activity::Activity> held;
  {
    const auto activity = TRY(lock(inner.activity));
    held = activity->lock();
  }
  if (held) {
    held->touch();
  }
  bj::object value;
  value["sleeping"] = false;
  return bj::value(std::move(value));
}

// The checks of one request, in order; the text that ends the connection, or the id and
// path of a request to run. A replayed or refused id is answered here (`handled`).
struct Checked {
  std::string id;
  std::string path;
  bool handled = false;
};

Result<Checked> check(Session& session, const bj::value& message) {
  TRY(ensure_connection(*session.inner, session.claims, local_key(session)));
  const bj::value* seq = member(message, "seq");
  std::uint64_t number = 0;
  if (seq != nullptr && seq->is_uint64()) {
    number = seq->get_uint64();
  } else if (seq != nullptr && seq->is_int64() && seq->get_int64() >= 0) {
    number = static_cast<std::uint64_t>(seq->get_int64());
  } else {
    return Error("Berichtvolgorde ontbreekt");
  }
  if (string_member(message, "epoch") != session.epoch || number <= session.last_seq) {
    return Error("Oud of herhaald webbericht geweigerd");
  }
  session.last_seq = number;
  const std::optional<std::string> id = string_member(message, "id");
  if (!id.has_value() || !morvel_base::uuid::is_uuid(*id)) {
    return Error("Berichtidentiteit ongeldig");
  }
  Checked checked{*id, {}, true};
  // Every reply kept was to a request whose id was seen: a new id needs no look among them.
  if (!session.seen_ids.insert(*id).second) {
    for (const auto& [stored_id, frame] : session.recent_replies) {
      if (stored_id == *id) {
        if (!session.socket->send(frame).has_value()) {
          return Error(std::string(kClosed));
        }
        return checked;
      }
    }
    TRY(session.send(reply(*id, Error(std::string(kAlreadyDone)))));
    return checked;
  }
  if (session.seen_ids.size() > kMaxSeenIds) {
    return Error("Vernieuw de webverbinding; opdrachten worden niet herhaald");
  }
  const std::optional<std::string> path = string_member(message, "path");
  if (!path.has_value() || path->size() >= kMaxPathBytes) {
    return Error("Webfunctie ontbreekt");
  }
  const bj::value* body = member(message, "body");
  if (body == nullptr || !body->is_object()) {
    return Error("Webbericht moet een object zijn");
  }
  checked.path = *path;
  checked.handled = false;
  return checked;
}

// An assistant request: handed to the handler with a sink into this connection's queue;
// the reply only says whether it was accepted.
Result<bj::object> duvo(Session& session, const std::string& id, const std::string& path,
                        const bj::value& message) {
  const bj::value* context = member(message, "context");
  if (context != nullptr && !context->is_null()) {
    return reply(id, Error("Duvo-context hoort in de berichtinhoud"));
  }
  std::string name(kDefaultName);
  {
    const auto config = TRY(lock(session.inner->config));
    if (const auto link = config->issued.find(session.claims.id); link != config->issued.end()) {
      name = link->second.name;
    }
  }
  auto request = std::make_shared<stream::DuvoRequest>(
      stream::DuvoRequest{session.claims, std::move(name), path, *member(message, "body")});
  auto sink = std::make_shared<stream::DuvoSink>(
      id, session.cancelled, session.pushes,
      session.local.has_value() ? std::optional(session.epoch) : std::nullopt);
  const Result<void> started = session.inner->handler->duvo(std::move(request), std::move(sink));
  if (!started.has_value()) {
    return reply(id, Error(started.error()));
  }
  return reply(id, bj::value({{"accepted", true}, {"stream", id}}));
}

// The checks of "member-profile/lan" before the snapshot goes to the band link; the ticket
// a setlist link shows, none for a mixer link.
Result<std::optional<local_access::LocalAccess>> lan_ticket(Session& session,
                                                            const bj::object& body) {
  for (const auto& [key, value] : body) {
    if (key != "snapshot" && key != "ticket") {
      return Error("Ongeldig profielbericht");
    }
  }
  if (!body.contains("snapshot")) {
    return Error("Ongeldig profielbericht");
  }
  if (message_text(body).size() > kMaxProfileMessage) {
    return Error("Profielbericht is te groot");
  }
  const grants::Claims& claims = session.claims;
  const bj::value& snapshot = body.at("snapshot");
  if (claims.service == "mix" && !snapshot.is_null()) {
    const std::optional<std::string> protocol = string_member(snapshot, "protocol");
    const std::optional<std::string> space = string_member(snapshot, "namespace");
    const std::optional<std::string> owner = string_member(snapshot, "member");
    if (protocol != kSnapshotProtocol || space != claims.namespace_ || owner != claims.member) {
      return Error("Profielsnapshot hoort bij een andere persoonlijke gebruiker");
    }
  }
  if (!snapshot.is_null() && !snapshot.is_object()) {
    return Error("Profielsnapshot ongeldig");
  }
  if (claims.service == "mix") {
    if (body.contains("ticket") || !claims.writable || !claims.member.has_value()) {
      return Error("Mixprofiel vereist de eigen gekoppelde gebruiker");
    }
    return std::optional<local_access::LocalAccess>();
  }
  if (claims.service != "setlist") {
    return Error("App heeft geen persoonlijke profieluitwisseling");
  }
  if (claims.writable || claims.member.has_value()) {
    return Error("Diredadiprofiel vereist een persoonlijke koppeling");
  }
  const bj::value* presented = body.if_contains("ticket");
  if (presented == nullptr) {
    return Error("Lokaal Diredaditicket ontbreekt");
  }
  const Result<local_access::LocalAccess> ticket = local_access::LocalAccess::read(*presented);
  if (!ticket.has_value()) {
    return Error("Lokaal Diredaditicket ongeldig");
  }
  const Config config = TRY(copy_config(*session.inner));
  const grants::Claims local = TRY(ticket->verify(config.identity));
  if (local.browser != claims.browser || local.service != claims.service ||
      local.namespace_ != claims.namespace_ || local.issuer != claims.issuer ||
      local.member.has_value() || local.writable) {
    return Error("Diredaditicket hoort niet bij deze eigen webkoppeling");
  }
  return std::optional<local_access::LocalAccess>(*ticket);
}

// "member-profile/lan" and "member-profile/cloud": checked here, answered by the handler on
// the blocking pool, replied like every handler call.
asio::awaitable<Result<void>> member_profile(Session& session, const std::string& id,
                                             const std::string& path, const bj::value& body) {
  const std::shared_ptr<Inner> inner = session.inner;
  const grants::Claims claims = session.claims;
  std::optional<Result<bj::value>> answer;
  if (path == "member-profile/lan") {
    Result<std::optional<local_access::LocalAccess>> ticket = lan_ticket(session, body.as_object());
    if (!ticket.has_value()) {
      co_return Error(ticket.error());
    }
    bj::value snapshot = bj::object{{"snapshot", body.at("snapshot")}};
    std::function<Result<bj::value>()> work = [inner, claims, ticket = std::move(*ticket),
                                               snapshot = std::move(snapshot)] {
      return inner->handler->member_profile_lan(claims, ticket, snapshot);
    };
    answer = co_await run_on_pool(*session.blocking, std::move(work));
    if (!answer.has_value()) {
      co_return Error("Profieluitwisseling afgebroken");
    }
  } else {
    Result<Config> config = copy_config(*inner);
    if (!config.has_value()) {
      co_return Error(config.error());
    }
    Result<ProfileRequest> request = member_profile_request(config->identity, claims, body);
    if (!request.has_value()) {
      co_return Error(request.error());
    }
    if (Result<void> admitted = ensure_connection(*inner, claims, local_key(session));
        !admitted.has_value()) {
      co_return admitted;
    }
    std::function<Result<bj::value>()> work = [inner, claims, prepared = std::move(*request)] {
      return inner->handler->member_profile(claims, prepared.ticket, prepared.request);
    };
    answer = co_await run_on_pool(*session.blocking, std::move(work));
    if (!answer.has_value()) {
      co_return Error("Profielverzoek afgebroken");
    }
  }
  if (Result<void> admitted = ensure_connection(*inner, claims, local_key(session));
      !admitted.has_value()) {
    co_return admitted;
  }
  bj::object built = reply(id, std::move(*answer));
  built["endpoints"] = endpoint_list(*inner, *session.identity.bundle, claims.service);
  if (path == "member-profile/cloud" && message_text(built).size() > kMaxProfileReply) {
    built = reply(id, Error("Profielantwoord is te groot"));
  }
  co_return send_stored(session, id, std::move(built));
}

// Takes the request's body over for the handler's call: a library sent up is megabytes.
asio::awaitable<Result<void>> serve_request(Session& session, bj::value& message) {
  Result<Checked> checked = check(session, message);
  if (!checked.has_value()) {
    co_return Error(checked.error());
  }
  if (checked->handled) {
    co_return Result<void>{};
  }
  const std::string& path = checked->path;
  if (path == "activity/touch") {
    Result<bj::value> touched = touch(*session.inner);
    if (!touched.has_value()) {
      co_return Error(touched.error());
    }
    co_return session.send(reply(checked->id, std::move(touched)));
  }
  if (path.starts_with("duvo/")) {
    Result<bj::object> answer = duvo(session, checked->id, path, message);
    if (!answer.has_value()) {
      co_return Error(answer.error());
    }
    co_return send_stored(session, checked->id, std::move(*answer));
  }
  if (path == "member-profile/cloud" || path == "member-profile/lan") {
    co_return co_await member_profile(session, checked->id, path, *member(message, "body"));
  }
  const bj::value* context = member(message, "context");
  std::optional<std::string> context_text;
  if (context != nullptr && context->is_string()) {
    context_text = std::string(context->get_string());
  }
  // Built before the co_await: GCC 12 mishandles the lifetime of non-trivial temporaries
  // inside a co_await expression.
  // The reply's text is written there too, off the socket's strand: a whole library is
  // megabytes, which would hold every other stream of this connection for as long.
  std::function<web::TextFrame()> work = [inner = session.inner, claims = session.claims, path,
                                          body = std::move(message.as_object().at("body")),
                                          context_text = std::move(context_text), id = checked->id,
                                          root_hash = session.identity.bundle->root_hash,
                                          namespace_ = session.identity.bundle->namespace_,
                                          local = session.local.has_value(),
                                          epoch = session.epoch]() mutable {
    bj::object built = reply(id, inner->handler->call(claims, path, std::move(body), context_text));
    built["endpoints"] = endpoint_list(*inner, root_hash, namespace_, claims.service);
    return reply_frame(local, epoch, id, std::move(built));
  };
  std::optional<web::TextFrame> text = co_await run_on_pool(*session.blocking, std::move(work));
  if (!text.has_value()) {
    co_return Error("Brugtaak onderbroken");
  }
  co_return send_stored_frame(session, checked->id, std::move(*text));
}

Result<void> tick(Session& session) {
  TRY(ensure_connection(*session.inner, session.claims, local_key(session)));
  if (Clock::now() - session.last_received >= kSilence) {
    return Error("Webverbinding verlopen");
  }
  const std::uint64_t version = session.inner->version.load();
  if (session.inner->notifications.load() && version != session.last_version) {
    session.last_version = version;
    bj::object changed;
    changed["type"] = "changed";
    changed["epoch"] = session.epoch;
    changed["version"] = version;
    TRY(session.send(changed));
  }
  return {};
}

// One browser message as the socket gave it: served, or the text that ends the connection.
asio::awaitable<Result<void>> serve_received(Session& session,
                                             const web::WebSocket::Received& received) {
  session.last_received = Clock::now();
  if (received.kind == web::WebSocket::Received::Kind::Closed) {
    co_return Error(std::string(kClosed));
  }
  if (received.kind == web::WebSocket::Received::Kind::Broken) {
    co_return Error(std::string(kBroken));
  }
  if (received.binary) {
    co_return Error("Gebruik tekstberichten voor de webbrug");
  }
  Result<bj::value> message = morvel_base::json::parse(received.text, web::kMaxMessageBytes);
  if (!message.has_value()) {
    co_return Error("Webbericht ongeldig");
  }
  co_return co_await serve_request(session, *message);
}

// The request phase: the pushes, the tick every 150 ms and the browser's messages take turns,
// one event a pass: each pass looks first at the source after the one served last, so a
// steady flow on one cannot starve the others.
asio::awaitable<Result<void>> serve_requests(Session& session) {
  enum Source { kPushes, kTicks, kBrowser, kSources };
  session.last_received = Clock::now();
  session.last_version = session.inner->version.load();
  Clock::time_point next_tick = Clock::now();
  int first = kPushes;
  for (;;) {
    // A browser that does not read holds the loop here, before anything more is queued for
    // it; its link is still checked at every tick, and a stalled write ends the socket.
    while (!session.socket->writable()) {
      if (!co_await session.socket->wait_writable(kTick)) {
        co_return Error(std::string(kClosed));
      }
      if (Result<void> admitted =
              ensure_connection(*session.inner, session.claims, local_key(session));
          !admitted.has_value()) {
        co_return admitted;
      }
    }
    std::optional<int> served;
    for (int step = 0; step < kSources && !served.has_value(); ++step) {
      const int source = (first + step) % kSources;
      if (source == kPushes) {
        std::optional<std::string> push = session.pushes->try_pop();
        if (!push.has_value()) {
          continue;
        }
        if (Result<void> admitted =
                ensure_connection(*session.inner, session.claims, local_key(session));
            !admitted.has_value()) {
          co_return admitted;
        }
        if (!session.socket->send(*push).has_value()) {
          co_return Error(std::string(kClosed));
        }
      } else if (source == kTicks) {
        // A new version is told at once (the watch loop wakes the socket); the tick's own
        // checks come at the latest every kTick.
        const Clock::time_point now = Clock::now();
        const bool moved = session.inner->notifications.load() &&
                           session.inner->version.load() != session.last_version;
        if (now < next_tick && !moved) {
          continue;
        }
        if (Result<void> ticked = tick(session); !ticked.has_value()) {
          co_return ticked;
        }
        next_tick = now + kTick;
      } else {
        // Only what the socket already holds: no wait here.
        web::WebSocket::Received waiting =
            co_await session.socket->receive(Clock::duration::zero());
        if (waiting.kind == web::WebSocket::Received::Kind::TimedOut) {
          continue;
        }
        if (Result<void> done = co_await serve_received(session, waiting); !done.has_value()) {
          co_return done;
        }
      }
      served = source;
    }
    if (served.has_value()) {
      first = (*served + 1) % kSources;
      if (*served != kBrowser) {
        // Lets the socket's own work on this strand run (its reads and writes): a pass that
        // did not wait would otherwise keep them out for as long as pushes keep coming.
        asio::any_io_executor strand = session.socket->executor();
        co_await asio::post(strand, asio::use_awaitable);
      }
      continue;
    }
    // Nothing waits: sleep until the next tick, a browser message or a push (which wakes
    // the socket's receive).
    const Clock::time_point now = Clock::now();
    web::WebSocket::Received arrived = co_await session.socket->receive(
        next_tick > now ? next_tick - now : Clock::duration::zero());
    if (arrived.kind == web::WebSocket::Received::Kind::TimedOut) {
      continue;
    }
    if (Result<void> done = co_await serve_received(session, arrived); !done.has_value()) {
      co_return done;
    }
    first = kPushes;
  }
}

}  // namespace

std::string message_text(const bj::value& value) {
  return morvel_base::json::canonical_text(value);
}

asio::awaitable<void> connection(std::shared_ptr<Inner> inner,
                                 std::shared_ptr<web::WebSocket> socket,
                                 asio::thread_pool& blocking, std::optional<LocalLink> local) {
  Session session;
  session.local = std::move(local);
  session.inner = std::move(inner);
  session.socket = std::move(socket);
  session.blocking = &blocking;
  // A pushed message wakes the request loop on the socket's strand.
  session.pushes =
      std::make_shared<stream::PushQueue>([weak = std::weak_ptr<web::WebSocket>(session.socket),
                                           executor = session.socket->executor()] {
        asio::post(executor, [weak] {
          if (const auto open = weak.lock()) {
            open->wake();
          }
        });
      });
  Result<void> ended = co_await handshake(session);
  if (ended.has_value()) {
    // A new version wakes the request loop on the socket's strand, as a push does.
    const ScopedWaker waker(*session.inner->change_signal,
                            [weak = std::weak_ptr<web::WebSocket>(session.socket),
                             executor = session.socket->executor()] {
                              asio::post(executor, [weak] {
                                if (const auto open = weak.lock()) {
                                  open->wake();
                                }
                              });
                            });
    ended = co_await serve_requests(session);
  }
  session.cancelled->store(true);
  session.pushes->close();
  if (!ended.has_value()) {
    bj::object error;
    error["type"] = "error";
    error["error"] = ended.error();
    (void)session.send(error);
  }
  session.socket->close();
}

}  // namespace morvel_browser_bridge::server
