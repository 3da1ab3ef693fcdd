// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers).
#pragma GCC diagnostic ignored "-Wnull-dereference"
// GCC 12 takes the frame of a coroutine with several suspension points for a mismatched
// allocation; Asio's frames are allocated and freed by the same promise operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "browser-bridge/src/local_http/routes.h"

#include <functional>
#include <optional>
#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>

#include "base/src/base64.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/blocking_pool.h"
#include "browser-bridge/src/connection.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/src/web_bridge.h"
#include "browser-bridge/src/web_server.h"
#include "cloud/src/origin.h"

namespace morvel_browser_bridge::server::local {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = boost::beast::http;
using morvel_base::Error;
using morvel_base::Result;

constexpr std::string_view kNoDiscovery = "Lokale ontdekking niet toegestaan";
constexpr std::string_view kUnavailable = "Sorvane- of Diredadi-brug niet beschikbaar";
constexpr std::string_view kPersonalOnly = "Persoonlijke appkoppeling vereist";
constexpr std::string_view kReplaced = "Lokale websessie is vervangen of ingetrokken";
constexpr std::string_view kSnapshotProtocol = "morvel-member-profile-lan-1";
constexpr std::string_view kUnknownFile = "Onbekend lokaal bestand";
// Size limits for the JSON parser: 300 * 1024 here for a snapshot with its wrapper, 256 * 1024
// below for the body of a PUT.
constexpr std::size_t kMaxLanBody = 307'200;
constexpr std::size_t kMaxProfileBody = 262'144;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One form-encoded query component; none for a broken percent escape.
std::optional<std::string> form_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] != '%') {
      out.push_back(text[i]);
    } else if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // Both digits are present and valid here: "%2D" gives 2 * 16 + 13 = 45, a hyphen.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The nonce of a query that holds exactly one key, "nonce", once.
std::optional<std::string> discovery_nonce(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view query = target.substr(question + 1);
  std::optional<std::string> nonce;
  std::size_t start = 0;
  // start may equal the size once, which reads the empty piece after a final '&'; the next start
  // is size + 1 and ends the loop. Empty pieces are skipped, so "nonce=a&" still counts as one
  // key.
  while (start <= query.size()) {
    std::size_t stop = query.find('&', start);
    if (stop == std::string_view::npos) {
      stop = query.size();
    }
    const std::string_view pair = query.substr(start, stop - start);
    start = stop + 1;
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    const std::optional<std::string> key = form_decoded(pair.substr(0, equals));
    // A key without '=' has an empty value, so "nonce" alone yields an empty nonce, which
    // discovery refuses by its length.
    const std::optional<std::string> value =
        form_decoded(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    // A second nonce is refused instead of replacing the first, so there is no doubt which one
    // gets signed.
    if (!key.has_value() || !value.has_value() || *key != "nonce" || nonce.has_value()) {
      return std::nullopt;
    }
    nonce = *value;
  }
  return nonce;
}

// Ties this bridge's id, public key and root to the caller's nonce, signs that, and returns
// payload and signature as JSON text. The open test is repeated because guard released the config
// lock before this runs.
Result<std::string> signed_discovery(Inner& inner, const std::string& nonce) {
  identity::Identity own;
  {
    const auto config = TRY(lock(inner.config));
    if ((config->identity.service != "setlist" && config->identity.service != "mix") ||
        !open(inner, *config)) {
      return Error(std::string(kUnavailable));
    }
    own = config->identity;  // Signed without holding the lock every socket's check takes.
  }
  const std::vector<std::uint8_t> spki = TRY(own.public_spki());
  // open() returned true for this same identity, and it requires a bundle, so the copy holds one.
  const identity::Bundle& bundle = *own.bundle;
  bj::object payload;
  payload["id"] = own.id;
  payload["issued"] = grants::now();
  payload["namespace"] = bundle.namespace_;
  payload["nonce"] = nonce;
  payload["protocol"] = kDiscoveryProtocol;
  payload["public_key"] = morvel_base::base64::encode(spki);
  payload["root"] = bundle.root_hash;
  payload["service"] = own.service;
  const std::string text = morvel_base::json::canonical_text(payload);
  // The label the browser client checks, from the one header both are built from.
  std::string message(protocol::kLocalDiscoveryLabel);
  // The NUL byte marks where the label ends, so label and payload cannot run into each other in
  // the signed bytes.
  message.push_back('\0');
  message += text;
  std::string signature = TRY(own.sign(message));
  bj::object answer;
  // The payload travels as the exact text that was signed, so the receiver can check the signature
  // without rebuilding the JSON.
  answer["payload"] = text;
  answer["signature"] = std::move(signature);
  return morvel_base::json::canonical_text(answer);
}

// Over the session of `claims`: a personal app link (the setlist app read-only without a
// member, the mixer app writable with its member).
bool personal(const grants::Claims& claims) {
  return (claims.service == "setlist" && !claims.writable && !claims.member.has_value()) ||
         (claims.service == "mix" && claims.writable && claims.member.has_value());
}

// The checks every member-profile request passes before its own: guard, session, link.
std::variant<Session, Answer> profile_session(Inner& inner, const Request& request) {
  if (Result<void> allowed = guard(inner, request, Origin::Required); !allowed.has_value()) {
    return failure(403, allowed.error());
  }
  Result<Session> session = session_with_ticket(inner, request);
  if (!session.has_value()) {
    return failure(401, session.error());
  }
  if (Result<void> link = ensure_connection(inner, session->claims, session->key);
      !link.has_value()) {
    return failure(401, link.error());
  }
  if (!personal(session->claims)) {
    return failure(403, kPersonalOnly);
  }
  return std::move(*session);
}

// After the handler returned: the answer stands only while the same session still does.
std::optional<Answer> recheck(Inner& inner, const Request& request, const Session& before) {
  Result<Session> now = session_with_ticket(inner, request);
  // The session is looked up afresh from the same request, since it may have changed while the
  // handler ran. Key, claims and ticket payload must all match, so a newer session, though valid
  // itself, does not receive an answer made for the older one.
  if (!now.has_value() || now->key != before.key || now->claims.id != before.claims.id ||
      now->claims.issuer != before.claims.issuer || now->ticket.payload != before.ticket.payload) {
    return failure(401, kReplaced);
  }
  if (Result<void> link = ensure_connection(inner, before.claims, before.key); !link.has_value()) {
    return failure(401, link.error());
  }
  return std::nullopt;
}

// Turns the handler's envelope into an HTTP answer: "status" gives the code, "value" or, when
// offline, "cached" gives the content.
Answer profile_answer(const bj::value& value) {
  const bj::object* object = value.if_object();
  const bj::value* status = object != nullptr ? object->if_contains("status") : nullptr;
  unsigned code = 502;
  // Boost.JSON may hold an integer as signed or unsigned, so both are read. 404 is passed on;
  // 1000, or "200" as a string, leaves 502.
  if (status != nullptr && status->is_int64() && status->get_int64() >= 100 &&
      status->get_int64() <= 999) {
    code = static_cast<unsigned>(status->get_int64());
  } else if (status != nullptr && status->is_uint64() && status->get_uint64() >= 100 &&
             status->get_uint64() <= 999) {
    code = static_cast<unsigned>(status->get_uint64());
  }
  const bj::value* offline = object != nullptr ? object->if_contains("offline") : nullptr;
  const bj::value* inner = object != nullptr ? object->if_contains("value") : nullptr;
  bj::value body;
  // Offline, the body has both keys, null where the handler gave none. object cannot be null here,
  // because offline was found in it.
  if (offline != nullptr && offline->is_bool() && offline->get_bool()) {
    const bj::value* error =
        inner != nullptr && inner->is_object() ? inner->as_object().if_contains("error") : nullptr;
    const bj::value* cached = object->if_contains("cached");
    body = bj::object{{"cached", cached != nullptr ? *cached : bj::value()},
                      {"error", error != nullptr ? *error : bj::value()}};
  } else if (inner != nullptr) {
    body = *inner;
  } else {
    body = bj::object{{"error", "Online profielantwoord ontbreekt"}};
  }
  return json_answer(code, morvel_base::json::canonical_text(body));
}

}  // namespace

// Proves this bridge's identity to a page of kServiceOrigin. Nonce, origin, guard and may_sign are
// checked in that order before signing, so a request refused earlier costs no signature and never
// reaches may_sign.
Answer discovery(Inner& inner, const Request& request, const std::function<bool()>& may_sign) {
  const std::optional<std::string> nonce = discovery_nonce(request.target());
  if (!nonce.has_value()) {
    return plain(http::status::bad_request, "Bad Request");
  }
  const auto [origin_begin, origin_end] = request.equal_range(http::field::origin);
  if (std::distance(origin_begin, origin_end) != 1 ||
      origin_begin->value() != morvel_cloud::kServiceOrigin || nonce->size() != 36 ||
      !morvel_base::uuid::is_uuid(*nonce)) {
    return failure(403, kNoDiscovery);
  }
  // guard accepts a present Origin only when it is this server's own address, so it would refuse
  // the service's origin checked above. It gets a copy of the headers without that field, and
  // Origin::Optional lets the absence pass.
  http::fields without_origin = request.base();
  without_origin.erase(http::field::origin);
  if (Result<void> allowed = guard(inner, without_origin, Origin::Optional); !allowed.has_value()) {
    return failure(403, allowed.error());
  }
  if (!may_sign()) {
    return failure(403, kNoDiscovery);
  }
  Result<std::string> signed_answer = signed_discovery(inner, *nonce);
  if (!signed_answer.has_value()) {
    return failure(503, signed_answer.error());
  }
  Answer answer = json_answer(200, std::move(*signed_answer));
  // Without this header the browser would keep the answer from the asking page, which has another
  // origin. The refusals above do not carry it.
  answer.set(http::field::access_control_allow_origin, morvel_cloud::kServiceOrigin);
  answer.set(http::field::vary, "Origin");
  return answer;
}

// Tells which bridge this is, with or without a session: a failed session lookup leaves
// "authenticated" false and the answer stays 200. "member" and "writable" appear only with a
// session, "member" as null when it has none.
Answer status(Inner& inner, const Request& request) {
  if (Result<void> allowed = guard(inner, request, Origin::Optional); !allowed.has_value()) {
    return failure(403, allowed.error());
  }
  bj::object body;
  {
    Result<morvel_base::Guarded<Config>::Locked> config = lock(inner.config);
    if (!config.has_value()) {
      return failure(503, config.error());
    }
    const identity::Identity& identity = (*config)->identity;
    // guard has let go of the lock since its open test, so the bundle is tested again before it is
    // read.
    if (!identity.bundle.has_value()) {
      return failure(503, "Brug niet ingericht");
    }
    body["authenticated"] = false;
    // The browser client names the bridge "bridge", as in the WebSocket's challenge.
    body["bridge"] = identity.id;
    body["id"] = identity.id;
    body["namespace"] = identity.bundle->namespace_;
    body["protocol"] = kBrowserProtocol;
    body["ready"] = true;
    body["root"] = identity.bundle->root_hash;
    body["service"] = identity.service;
  }
  if (Result<Session> session = session_with_ticket(inner, request); session.has_value()) {
    body["authenticated"] = true;
    body["member"] =
        session->claims.member.has_value() ? bj::value(*session->claims.member) : bj::value();
    body["writable"] = session->claims.writable;
  }
  return json_answer(200, morvel_base::json::canonical_text(body));
}

// Passes a profile read or write to the handler on the blocking pool, so the coroutine's own
// thread is not held up. inner and request are taken by value because they must last across the
// suspension; blocking is a reference, so the pool must outlive the coroutine.
asio::awaitable<Answer> member_profile(std::shared_ptr<Inner> inner, Request request,
                                       asio::thread_pool& blocking) {
  std::variant<Session, Answer> checked = profile_session(*inner, request);
  if (Answer* refused = std::get_if<Answer>(&checked)) {
    co_return std::move(*refused);
  }
  Session session = std::move(std::get<Session>(checked));
  const http::verb method = request.method();
  if (method != http::verb::get && method != http::verb::put) {
    co_return failure(405, "Alleen GET en PUT zijn beschikbaar");
  }
  const auto if_match = request.find(http::field::if_match);
  // Checked for GET too, though only a PUT passes the value on to the handler.
  if (if_match != request.end() && !header_text(if_match->value())) {
    co_return failure(400, "If-Match is ongeldig");
  }
  bj::object profile_request;
  profile_request["method"] = method == http::verb::get ? "GET" : "PUT";
  if (method == http::verb::get) {
    if (!request.body().empty()) {
      co_return failure(400, "GET bevat geen profielgegevens");
    }
  } else {
    Result<bj::value> body = morvel_base::json::parse(request.body(), kMaxProfileBody);
    if (!body.has_value()) {
      co_return failure(400, "Profielgegevens zijn ongeldig");
    }
    profile_request["body"] = std::move(*body);
    if (if_match != request.end()) {
      profile_request["if_match"] = std::string(if_match->value());
    }
  }
  // The closure holds its own copies and a share of inner, so it does not lean on this coroutine's
  // frame while it runs on another thread.
  std::function<Result<bj::value>()> work = [inner, claims = session.claims,
                                             ticket = session.ticket,
                                             body = bj::value(std::move(profile_request))] {
    return inner->handler->member_profile(claims, ticket, body);
  };
  std::optional<Result<bj::value>> answered = co_await run_on_pool(blocking, std::move(work));
  // The recheck comes before the result is looked at, so a replaced session gets 401 even when the
  // handler failed. Only the answer is withheld; the work has already been handed to the pool and
  // awaited.
  if (std::optional<Answer> refused = recheck(*inner, request, session); refused.has_value()) {
    co_return std::move(*refused);
  }
  if (!answered.has_value()) {
    co_return failure(502, "Profielaanvraag afgebroken");
  }
  if (!answered->has_value()) {
    co_return failure(502, answered->error());
  }
  co_return profile_answer(**answered);
}

// Takes {"snapshot": null or an object}, hands it to the handler on the blocking pool and returns
// the handler's value unchanged with 200, without the envelope that profile_answer reads.
asio::awaitable<Answer> member_profile_lan(std::shared_ptr<Inner> inner, Request request,
                                           asio::thread_pool& blocking) {
  std::variant<Session, Answer> checked = profile_session(*inner, request);
  if (Answer* refused = std::get_if<Answer>(&checked)) {
    co_return std::move(*refused);
  }
  Session session = std::move(std::get<Session>(checked));
  Result<bj::value> body = morvel_base::json::parse(request.body(), kMaxLanBody);
  // fields, and later snapshot, point into body, which must stay alive and unchanged until the
  // closure has copied the snapshot.
  const bj::object* fields = body.has_value() ? body->if_object() : nullptr;
  if (fields == nullptr || fields->size() != 1 || !fields->contains("snapshot")) {
    co_return failure(400, "Ongeldig profielbericht");
  }
  const bj::value& snapshot = fields->at("snapshot");
  if (!snapshot.is_null() && !snapshot.is_object()) {
    co_return failure(400, "Profielsnapshot ongeldig");
  }
  // A "mix" session belongs to a member, so its snapshot must name the same one. personal() made
  // sure that claims.member is set, so a missing or non-string "member" in the snapshot, read as
  // none, cannot match. A null snapshot names nobody and skips this, as does a setlist session,
  // which has no member.
  if (session.claims.service == "mix" && snapshot.is_object()) {
    const bj::object& owner = snapshot.as_object();
    const auto text = [&owner](std::string_view key) -> std::optional<std::string_view> {
      const bj::value* found = owner.if_contains(key);
      return found != nullptr && found->is_string()
                 ? std::optional<std::string_view>(found->get_string())
                 : std::nullopt;
    };
    if (text("protocol") != kSnapshotProtocol || text("namespace") != session.claims.namespace_ ||
        text("member") != session.claims.member) {
      co_return failure(403, "Profielsnapshot hoort bij een andere persoonlijke gebruiker");
    }
  }
  std::function<Result<bj::value>()> work = [inner, claims = session.claims,
                                             ticket = std::optional(session.ticket),
                                             lan = bj::value(bj::object{{"snapshot", snapshot}})] {
    return inner->handler->member_profile_lan(claims, ticket, lan);
  };
  std::optional<Result<bj::value>> answered = co_await run_on_pool(blocking, std::move(work));
  if (std::optional<Answer> refused = recheck(*inner, request, session); refused.has_value()) {
    co_return std::move(*refused);
  }
  if (!answered.has_value()) {
    co_return failure(502, "Profieluitwisseling afgebroken");
  }
  if (!answered->has_value()) {
    co_return failure(502, answered->error());
  }
  co_return json_answer(200, morvel_base::json::canonical_text(**answered));
}

Answer asset(Inner& inner, const Request& request) {
  if (Result<void> allowed = guard(inner, request, Origin::Optional); !allowed.has_value()) {
    return failure(403, allowed.error());
  }
  const bool head = request.method() == http::verb::head;
  if (request.method() != http::verb::get && !head) {
    return failure(405, "Gebruik GET");
  }
  const std::string_view path = path_of(request.target());
  // Nothing here decodes percent escapes, so a path with '%' is refused instead of being passed on
  // with a hidden "..", such as "%2e%2e".
  bool refused = path.starts_with("/local/") || path.find('%') != std::string_view::npos ||
                 path.find('\\') != std::string_view::npos;
  // Goes through the pieces between slashes: "/a/../b" gives "", "a" and "..", and is refused,
  // while "/a..b" has no piece equal to ".." and passes.
  for (std::size_t start = 0; !refused && start <= path.size();) {
    std::size_t stop = path.find('/', start);
    if (stop == std::string_view::npos) {
      stop = path.size();
    }
    refused = path.substr(start, stop - start) == "..";
    start = stop + 1;
  }
  if (refused) {
    return failure(404, kUnknownFile);
  }
  std::optional<Asset> file = inner.handler->local_asset(path);
  if (!file.has_value()) {
    return failure(404, "Lokaal bestand ontbreekt");
  }
  // The handler's type goes into a header line, where a line break would start a new header. Tab
  // and bytes from 0x80 up are let through.
  for (const char c : file->content_type) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      return failure(500, "Bestandstype ongeldig");
    }
  }
  Answer answer{http::status::ok, 11};
  // Also for HEAD: the answer is sent without it, with the length GET would carry.
  answer.body() = std::move(file->bytes);
  finish(answer);
  answer.set(http::field::content_type, file->content_type);
  return answer;
}

// Decides on a WebSocket upgrade: the Session when it may proceed, else the refusal to send.
// Origin is required because browsers do not hold WebSockets to the same-origin rule, so the page
// must be checked here.
std::variant<Session, Answer> websocket_admission(Inner& inner, const Request& request) {
  if (Result<void> allowed = guard(inner, request, Origin::Required); !allowed.has_value()) {
    return failure(403, allowed.error());
  }
  // Tested before the session lookup, so a full server answers 429 without that work. This only
  // reads the count and reserves no place.
  if (inner.clients.load() >= web::kMaxClients) {
    return failure(429, "Te veel webverbindingen");
  }
  Result<Session> session = session_with_ticket(inner, request);
  if (!session.has_value()) {
    return failure(401, session.error());
  }
  return std::move(*session);
}

}  // namespace morvel_browser_bridge::server::local
