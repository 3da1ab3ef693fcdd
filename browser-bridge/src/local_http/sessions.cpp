/*
 * Opens, looks up and closes cookie sessions, all held in the one Store inside
 * `Inner::local_store`. admit() has admission() check a ticket and store it, then hands the
 * browser a cookie; on later requests session_with_ticket() turns that cookie back into the store
 * key and verifies the ticket behind it. logout() moves the ticket from the open sessions to the
 * used entries. Both writers change a clone, save it and only then swap it in, under the store
 * lock throughout, so a failed save leaves the sessions in memory as they were.
 */
#include "browser-bridge/src/local_http/sessions.h"

#include <variant>

#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>

#include "base/src/json.h"
#include "browser-bridge/src/identity.h"

namespace morvel_browser_bridge::server::local {
namespace {

namespace bj = boost::json;
namespace http = boost::beast::http;
using morvel_base::Error;
using morvel_base::Result;

constexpr std::string_view kSignIn = "Meld je eerst lokaal aan";
constexpr std::string_view kNoSession = "Lokale websessie ontbreekt";
constexpr std::string_view kRevoked = "Lokale webtoegang ingetrokken";
constexpr std::string_view kLoggedOut = "Dit lokale ticket is uitgelogd; meld opnieuw online aan";
constexpr std::string_view kBadSession = "Lokale sessie ongeldig";

// An id counts only together with its issuer: revoking id "a" of one issuer leaves id "a" of
// another alone.
bool revoked(const Config& config, const grants::Claims& claims) {
  for (const Revocation& revocation : config.revoked) {
    if (revocation.id == claims.id && revocation.issuer == claims.issuer) {
      return true;
    }
  }
  return false;
}

// logout() files tickets under this key and admission() looks them up by it, so another format
// would no longer match the entries already saved.
std::string used_key(std::string_view issuer, std::string_view id) {
  return std::string(issuer) + ":" + std::string(id);
}

// The held store, or the sentence of its load failure.
Result<Store*> loaded(LocalStore& held) {
  if (std::string* failure = std::get_if<std::string>(&held)) {
    return Error(*failure);
  }
  // The pointer reaches into the locked variant, so it is good only while the caller keeps its
  // lock.
  return &std::get<Store>(held);
}

// Whether the stored session of `stored` gives way to the new one of `claims`: the same
// browser in the same namespace, and on the mixer bridge the same member.
bool replaced_by(const local_access::LocalAccess& stored, const grants::Claims& claims) {
  const Result<local_access::LocalClaims> old = stored.claims();
  if (!old.has_value()) {
    return false;
  }
  const std::string member = claims.member.value_or("");
  // An old setlist session gives way to a new ticket without a member whatever member it had. In
  // the other cases the members must be equal, with a missing new member compared as the empty
  // string, so two members can share one browser.
  return old->browser == claims.browser && old->namespace_ == claims.namespace_ &&
         ((old->service == "setlist" && !claims.member.has_value()) || old->member == member);
}

// What admit() still needs after the locks are released: the token itself, which the store knows
// only by its hash, and the verified claims.
struct Admitted {
  std::string token;
  grants::Claims claims;
};

Result<Admitted> admission(Inner& inner, const local_access::LocalAccess& ticket) {
  // Held until the function returns, so the identity and revocations that the ticket was checked
  // against still apply when its session is stored.
  auto config = TRY(lock(inner.config));
  if (!open(inner, *config)) {
    return Error(std::string(kClosed));
  }
  grants::Claims claims = TRY(ticket.verify(config->identity));
  if (revoked(*config, claims)) {
    return Error(std::string(kRevoked));
  }
  auto held = TRY(lock(inner.local_store));
  Store* store = TRY(loaded(*held));
  Store copy = store->clone();
  // Pruning comes before the counts below, so expired entries do not take up room that a new
  // session could use.
  copy.prune(grants::now());
  if (copy.used.contains(used_key(claims.issuer, claims.id))) {
    return Error(std::string(kLoggedOut));
  }
  // The token follows from the bridge key and the payload alone. The same ticket therefore gives
  // the same key again, which is how the lookup below recognises a repeat.
  std::string token = session_token(config->identity, ticket);
  const std::string key = session_key(token);
  if (const auto same = copy.sessions.find(key);
      same != copy.sessions.end() && same->second.payload == ticket.payload) {
    return Admitted{std::move(token), std::move(claims)};  // Presented again: nothing to write.
  }
  // Replaced sessions go before the limits are tested: with 128 sessions stored, a browser
  // renewing its own session still fits.
  std::erase_if(copy.sessions,
                [&claims](const auto& entry) { return replaced_by(entry.second, claims); });
  // Tested before the insert, hence `>=`: 100 sessions and 412 used entries make 512 and refuse
  // another, while 511 in total lets one in and ends at the 512 that load() still accepts.
  if (copy.sessions.size() >= kMaxSessions ||
      copy.sessions.size() + copy.used.size() >= kMaxEntries) {
    return Error(std::string(kStoreFull));
  }
  copy.sessions[key] = ticket;
  // A failed save returns here, before the swap, so memory never holds a session that the disk
  // lacks.
  TRY(copy.save(inner.state_path));
  *store = std::move(copy);
  return Admitted{std::move(token), std::move(claims)};
}

}  // namespace

std::string cookie_name(Inner& inner) {
  // The lock ends on return, so callers can take `config` themselves afterwards. A lock failure
  // counts as an empty service name, which selects kOtherCookie.
  const auto config = lock(inner.config);
  return std::string(cookie_name_for(config.has_value() ? (*config)->identity.service : ""));
}

Result<Session> session_with_ticket(Inner& inner, const http::fields& headers) {
  std::optional<std::string> key = cookie_hash(headers, cookie_name(inner));
  if (!key.has_value()) {
    return Error(std::string(kSignIn));
  }
  const auto config = TRY(lock(inner.config));
  if (!open(inner, *config)) {
    return Error(std::string(kClosed));
  }
  auto held = TRY(lock(inner.local_store));
  const Store* store = TRY(loaded(*held));
  const auto found = store->sessions.find(*key);
  if (found == store->sessions.end()) {
    return Error(std::string(kNoSession));
  }
  // Copied out, because the Session outlives the store lock.
  local_access::LocalAccess ticket = found->second;
  // Verified against the present identity and revocations, so a session that is still stored can
  // be refused after the configuration changes.
  grants::Claims claims = TRY(ticket.verify(config->identity));
  if (revoked(*config, claims)) {
    return Error(std::string(kRevoked));
  }
  return Session{std::move(*key), std::move(claims), std::move(ticket)};
}

bool active(Inner& inner, const std::string& key, const grants::Claims& claims) {
  auto held = lock(inner.local_store);
  if (!held.has_value()) {
    return false;
  }
  const Store* store = std::get_if<Store>(&**held);
  if (store == nullptr) {
    return false;
  }
  const auto found = store->sessions.find(key);
  if (found == store->sessions.end()) {
    return false;
  }
  // The claims are only read here, without verify(). Comparing id and issuer ties the caller's
  // claims to the ticket now under the key, and a payload that does not read counts as inactive.
  const Result<local_access::LocalClaims> stored = found->second.claims();
  return stored.has_value() && stored->id == claims.id && stored->issuer == claims.issuer;
}

Answer admit(Inner& inner, const http::fields& headers, const local_access::LocalAccess& ticket) {
  if (Result<void> allowed = guard(inner, headers, Origin::Required); !allowed.has_value()) {
    return failure(403, allowed.error());
  }
  Result<Admitted> admitted = admission(inner, ticket);
  if (!admitted.has_value()) {
    return failure(403, admitted.error());
  }
  const grants::Claims& claims = admitted->claims;
  bj::object body;
  body["authenticated"] = true;
  body["member"] = claims.member.has_value() ? bj::value(*claims.member) : bj::value();
  body["ready"] = true;
  body["service"] = claims.service;
  body["writable"] = claims.writable;
  Answer answer = json_answer(200, morvel_base::json::record_text(body));
  // The cookie's lifetime is counted from now to the ticket's expiry, so presenting the same
  // ticket again yields the same token with a shorter Max-Age.
  answer.set(http::field::set_cookie,
             session_cookie(cookie_name(inner), admitted->token, claims.expires, grants::now()));
  return answer;
}

Answer logout(Inner& inner, const http::fields& headers) {
  if (Result<void> allowed = guard(inner, headers, Origin::Required); !allowed.has_value()) {
    return failure(403, allowed.error());
  }
  const std::string name = cookie_name(inner);
  if (const std::optional<std::string> key = cookie_hash(headers, name); key.has_value()) {
    // Only a session that was there is written away: a cookie nobody holds (made up, or
    // already logged out) changes nothing and costs no write.
    Result<void> written = [&]() -> Result<void> {
      // The store lock spans lookup, save and swap, so no other admission or logout can slip in
      // between and be overwritten by this copy. It ends with the lambda, before the answer is
      // built.
      auto held = TRY(lock(inner.local_store));
      Store* store = TRY(loaded(*held));
      const auto stored = store->sessions.find(*key);
      if (stored == store->sessions.end()) {
        return {};
      }
      const Result<local_access::LocalClaims> claims = stored->second.claims();
      if (!claims.has_value()) {
        return Error(std::string(kBadSession));
      }
      Store copy = store->clone();
      // The session becomes a used entry, so the total does not grow: 3 sessions and 5 used become
      // 2 and 6. A full store can therefore still log out. `stored` points into the original
      // store, so the erase from the copy leaves it valid.
      copy.used[used_key(claims->issuer, claims->id)] =
          Used{claims->expires, identity::hash(stored->second.payload)};
      copy.sessions.erase(*key);
      copy.prune(grants::now());
      TRY(copy.save(inner.state_path));
      *store = std::move(copy);
      return {};
    }();
    // On failure the cookie is not cleared: the session is still stored, and the browser can try
    // to log out again.
    if (!written.has_value()) {
      return failure(503, written.error());
    }
  }
  Answer answer = json_answer(200, R"({"authenticated":false,"ready":true})");
  answer.set(http::field::set_cookie, clearing_cookie(name));
  return answer;
}

}  // namespace morvel_browser_bridge::server::local
