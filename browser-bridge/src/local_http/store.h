// The cookie sessions of the local access server, local-web.json: the open sessions by the
// hash of their cookie token, each with the ticket that opened it, and the tickets that
// logged out. Read strictly, written whole (temporary file, owner-only, flushed, renamed);
// the cookie texts and the request cookie's session key. Plain records and pure functions
// apart from load() and save().
//
//   Store copy = TRY(Store::load(path)).clone();   // Change a copy ...
//   copy.prune(grants::now());
//   TRY(copy.save(state_path));                    // ... write it, and only then take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "base/src/result.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/local_access.h"

namespace morvel_browser_bridge::server::local {

// The largest store file, read or written.
inline constexpr std::size_t kMaxStoreBytes = 2'097'152;
inline constexpr std::size_t kMaxSessions = 128;
inline constexpr std::size_t kMaxEntries = 512;
inline constexpr std::string_view kStoreFile = "local-web.json";
// The HMAC message prefix of the session token. Changing it ends every open session.
inline constexpr std::string_view kSessionLabel = "morvel-local-session-1";
static_assert(kSessionLabel.size() == 22);

inline constexpr std::string_view kSetlistCookie = "morvel_local_setlist_v1";
inline constexpr std::string_view kOtherCookie = "morvel_local_v1";

inline constexpr std::string_view kStoreFull = "Lokale websessies vol; bestaande toegang behouden";

// A ticket that logged out: it may not open a session again before it expires.
struct Used {
  std::uint64_t expires = 0;  // The ticket's expiry, Unix seconds.
  std::string digest;         // identity::hash of the ticket's payload.
};

struct Store {
  std::uint8_t version = 1;
  std::map<std::string, local_access::LocalAccess> sessions;  // By session key.
  std::map<std::string, Used> used;                           // By "<issuer>:<id>".

  // The store at `path`. Only a missing file gives an empty store; every other failure
  // leaves the file as it is: "Lokale websessies niet leesbaar; origineel bewaard", "Lokale
  // websessies te groot; origineel bewaard", "Lokale websessies beschadigd; origineel
  // bewaard" (not exactly the store's members), "Lokale websessies ongeldig; origineel
  // bewaard" (version, counts or session keys). Thread-safe.
  static morvel_base::Result<Store> load(const std::filesystem::path& path);
  // Writes this store to local-web.json beside `state_path` through local-web.tmp (created
  // fresh with mode 0600, never through a link), flushed, renamed. kStoreFull when the text
  // would be over kMaxStoreBytes (nothing written), "Lokale websessie niet bewaard". One
  // writer at a time: the caller holds the store's lock.
  morvel_base::Result<void> save(const std::filesystem::path& state_path) const;
  // Drops the used entries and the sessions whose ticket expired at or before `now`, and the
  // sessions whose ticket payload does not read.
  void prune(std::uint64_t now);
  Store clone() const { return *this; }

  // The file's text: compact, members in the order above, map keys in byte order.
  std::string text() const;
};

// local-web.json beside the bridge's state file.
std::filesystem::path store_path(const std::filesystem::path& state_path);

// The cookie value of `ticket` on the bridge `identity`: 64 lower-case hex digits of the
// HMAC-SHA256 keyed with the bridge key's PEM over kSessionLabel, NUL, the payload.
std::string session_token(const identity::Identity& identity,
                          const local_access::LocalAccess& ticket);
// The session key of a token: identity::hash of its 64 characters.
std::string session_key(std::string_view token);

// The cookie name for the bridge of `service`.
std::string_view cookie_name_for(std::string_view service);
// "set-cookie" values: the session (Max-Age the seconds from `now` to `expires`, 0 once
// past) and its clearing form.
std::string session_cookie(std::string_view name, std::string_view token, std::uint64_t expires,
                           std::uint64_t now);
std::string clearing_cookie(std::string_view name);

// The session key of the one cookie `name` among the request's "cookie" headers; none when
// it is missing, given twice, not 64 hex digits, or any cookie header is not visible ASCII.
std::optional<std::string> cookie_hash(const boost::beast::http::fields& headers,
                                       std::string_view name);

}  // namespace morvel_browser_bridge::server::local
