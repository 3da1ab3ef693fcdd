/*
 * Reads and writes the session store as JSON and derives the values that link a browser's cookie
 * to an entry in it. load() parses the file through read_store() and then check_invariants(), and
 * save() writes what text() builds. A ticket becomes a token in session_token(), the token goes
 * out in the cookie, and session_key() hashes it into the map key; cookie_hash() goes the same way
 * back from a request. The file thus holds token hashes, not the tokens themselves. No locking
 * happens here: callers guard a shared Store.
 */
#include "browser-bridge/src/local_http/store.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/src/file_parts.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/record.h"

namespace morvel_browser_bridge::server::local {
namespace {

namespace bj = boost::json;
namespace files = morvel_base::files;
namespace record = morvel_base::record;
using morvel_base::Error;
using morvel_base::Result;

constexpr std::string_view kUnreadable = "Lokale websessies niet leesbaar; origineel bewaard";
constexpr std::string_view kReadFailed = "Lokale websessies niet leesbaar";
constexpr std::string_view kTooLarge = "Lokale websessies te groot; origineel bewaard";
constexpr std::string_view kDamaged = "Lokale websessies beschadigd; origineel bewaard";
constexpr std::string_view kInvalid = "Lokale websessies ongeldig; origineel bewaard";
constexpr std::string_view kNotSaved = "Lokale websessie niet bewaard";
// The order matters: read_store() fetches these members by position, 0 for version, 1 for sessions
// and 2 for used.
constexpr std::string_view kRootFields[] = {"version", "sessions", "used"};
// Also read by position: 0 is expires, 1 is digest.
constexpr std::string_view kUsedFields[] = {"expires", "digest"};
constexpr char kHex[] = "0123456789abcdef";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks both stored session keys and cookie tokens. Upper-case digits pass, although
// session_token() writes lower case, and the text is hashed as it stands.
bool hex64(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (const char c : text) {
    if (!is_hex(c)) {
      return false;
    }
  }
  return true;
}

// Exactly the members `names` of an object (an array form is no store).
Result<record::Fields> object_fields(const bj::value& json,
                                     std::span<const std::string_view> names) {
  if (!json.is_object()) {
    return Error(std::string(kDamaged));
  }
  Result<record::Fields> fields = record::Fields::read(json, names, {});
  if (!fields.has_value()) {
    return Error(std::string(kDamaged));
  }
  // Each name must be present as well: a null from find() means the member is missing, and the
  // object is refused instead of being filled with defaults.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (fields->find(i) == nullptr) {
      return Error(std::string(kDamaged));
    }
  }
  return fields;
}

Result<Store> read_store(const bj::value& json) {
  const record::Fields root = TRY(object_fields(json, kRootFields));
  Store store;
  const Result<std::uint8_t> version = root.integer<std::uint8_t>(0);
  const Result<const bj::object*> sessions = root.object(1);
  const Result<const bj::object*> used = root.object(2);
  if (!version.has_value() || !sessions.has_value() || !used.has_value()) {
    return Error(std::string(kDamaged));
  }
  store.version = *version;
  // One unreadable ticket refuses the whole store. Skipping it would let the next save write the
  // file without that session. The signature is not examined at this point; session_with_ticket()
  // calls verify() when the session is used.
  for (const auto& [key, value] : **sessions) {
    Result<local_access::LocalAccess> ticket = local_access::LocalAccess::read(value);
    if (!ticket.has_value()) {
      return Error(std::string(kDamaged));
    }
    store.sessions.emplace(std::string(key), std::move(*ticket));
  }
  for (const auto& [key, value] : **used) {
    const record::Fields entry = TRY(object_fields(value, kUsedFields));
    const Result<std::uint64_t> expires = entry.integer<std::uint64_t>(0);
    Result<std::string> digest = entry.text(1);
    if (!expires.has_value() || !digest.has_value()) {
      return Error(std::string(kDamaged));
    }
    store.used.emplace(std::string(key), Used{*expires, std::move(*digest)});
  }
  return store;
}

// Separates a well-formed file with unacceptable contents (kInvalid) from a malformed one
// (kDamaged): version 2 parses and fails here. The limits are inclusive, so 128 sessions load,
// though admission() will not add another to them.
Result<void> check_invariants(const Store& store) {
  if (store.version != 1 || store.sessions.size() > kMaxSessions ||
      store.sessions.size() + store.used.size() > kMaxEntries) {
    return Error(std::string(kInvalid));
  }
  for (const auto& [key, ticket] : store.sessions) {
    if (!hex64(key)) {
      return Error(std::string(kInvalid));
    }
  }
  return {};
}

}  // namespace

std::filesystem::path store_path(const std::filesystem::path& state_path) {
  // Only the last path component changes: "/data/state.json" gives "/data/local-web.json".
  return std::filesystem::path(state_path).replace_filename(kStoreFile);
}

Result<Store> Store::load(const std::filesystem::path& path) {
  // Only a file that is not there is a fresh start: anything else that keeps it from being
  // read must keep the next admission from writing over it.
  std::error_code no_metadata;
  (void)std::filesystem::status(path, no_metadata);
  if (no_metadata) {
    return Store{};
  }
  const Result<files::OpenedFile> opened = files::open_regular(path, files::Links::Follow);
  if (!opened.has_value()) {
    return Error(std::string(kUnreadable));
  }
  // The size limit applies while reading and again in the parser. Only the too-large error gets
  // its own sentence; other read errors share kReadFailed.
  const Result<std::string> read = files::read_opened(*opened, kMaxStoreBytes);
  if (!read.has_value()) {
    return Error(std::string(read.error() == files::kTooLarge ? kTooLarge : kReadFailed));
  }
  Result<bj::value> json = morvel_base::json::parse(*read, kMaxStoreBytes);
  if (!json.has_value()) {
    return Error(std::string(kDamaged));
  }
  Store store = TRY(read_store(*json));
  TRY(check_invariants(store));
  return store;
}

// Must stay in step with read_store(), which requires exactly these members. The maps are ordered,
// so equal stores give equal text.
std::string Store::text() const {
  std::string out = "{\"version\":" + std::to_string(version) + ",\"sessions\":{";
  bool first = true;
  for (const auto& [key, ticket] : sessions) {
    out += first ? "" : ",";
    first = false;
    morvel_base::json::append_string(out, key);
    out += ':';
    // Inserted without quoting, so the ticket's text has to be a complete JSON value.
    out += ticket.text();
  }
  out += "},\"used\":{";
  first = true;
  for (const auto& [key, entry] : used) {
    out += first ? "" : ",";
    first = false;
    morvel_base::json::append_string(out, key);
    out += ":{\"expires\":" + std::to_string(entry.expires) + ",\"digest\":";
    morvel_base::json::append_string(out, entry.digest);
    out += '}';
  }
  out += "}}";
  return out;
}

Result<void> Store::save(const std::filesystem::path& state_path) const {
  const std::string contents = text();
  // Measured before any file is touched. The limit is the one load() reads with, so a saved store
  // is never too large to be loaded again.
  if (contents.size() > kMaxStoreBytes) {
    return Error(std::string(kStoreFull));
  }
  const std::filesystem::path target = store_path(state_path);
  // The file holds whole tickets, each a way in for any browser: owner-only from its first
  // byte, and the fixed temporary name is unlinked first, never opened through a link.
  const std::filesystem::path temporary = std::filesystem::path(target).replace_extension("tmp");
  // The temporary file sits in the target's own directory, so the rename stays within one file
  // system and readers see either the old store or the new one.
  if (!files::write_atomically_via(target, temporary, contents, files::Privacy::Private)
           .has_value()) {
    return Error(std::string(kNotSaved));
  }
  return {};
}

void Store::prune(std::uint64_t now) {
  // An expiry equal to `now` is already over: at 500 an entry expiring at 500 goes and one
  // expiring at 501 stays.
  std::erase_if(used, [now](const auto& entry) { return entry.second.expires <= now; });
  // The expiry lies inside the ticket, so each session's claims are parsed on every prune. A
  // session whose claims cannot be read has no known expiry and would otherwise stay for good.
  std::erase_if(sessions, [now](const auto& entry) {
    const Result<local_access::LocalClaims> claims = entry.second.claims();
    return !claims.has_value() || claims->expires <= now;
  });
}

std::string session_token(const identity::Identity& identity,
                          const local_access::LocalAccess& ticket) {
  std::string message(kSessionLabel);
  // The NUL marks where the label ends. The label itself contains none, so label and payload
  // cannot run together in a different split.
  message.push_back('\0');
  message += ticket.payload;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), identity.key.data(), static_cast<int>(identity.key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &size);
  std::string token;
  token.reserve(2 * size);
  // High half first: the byte 0xa7 becomes "a7". SHA-256 gives 32 bytes and so the 64 characters
  // that hex64() demands.
  for (unsigned int i = 0; i < size; ++i) {
    token.push_back(kHex[mac[i] >> 4]);
    token.push_back(kHex[mac[i] & 0x0f]);
  }
  return token;
}

std::string session_key(std::string_view token) { return identity::hash(token); }

std::string_view cookie_name_for(std::string_view service) {
  return service == "setlist" ? kSetlistCookie : kOtherCookie;
}

std::string session_cookie(std::string_view name, std::string_view token, std::uint64_t expires,
                           std::uint64_t now) {
  // A clock before 1970 reads as 0, which leaves the whole expiry.
  const std::uint64_t age = expires > now ? expires - now : 0;
  return std::string(name) + "=" + std::string(token) +
         "; Path=/local; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(age);
}

// A browser replaces a cookie only when name and path match, so the path here must remain that of
// session_cookie().
std::string clearing_cookie(std::string_view name) {
  return std::string(name) + "=; Path=/local; HttpOnly; SameSite=Strict; Max-Age=0";
}

std::optional<std::string> cookie_hash(const boost::beast::http::fields& headers,
                                       std::string_view name) {
  std::optional<std::string> found;
  const auto [begin, end] = headers.equal_range(boost::beast::http::field::cookie);
  // Every cookie header is walked even after a match, so that a second cookie of the same name in
  // a later header is noticed.
  for (auto header = begin; header != end; ++header) {
    const std::string_view value = header->value();
    for (const char c : value) {
      // Holds whether char is signed or not: a byte above 0x7f is either negative, and so below
      // 0x20, or greater than 0x7e.
      if (c != '\t' && (c < 0x20 || c > 0x7e)) {
        return std::nullopt;
      }
    }
    std::size_t start = 0;
    // For "a=1; b=2", 8 characters long, the first piece ends at 3 and the next starts at 4; that
    // one ends at 8, which sets `start` to 9 and ends the loop. The `<=` admits an empty last
    // piece after a trailing semicolon.
    while (start <= value.size()) {
      std::size_t stop = value.find(';', start);
      if (stop == std::string_view::npos) {
        stop = value.size();
      }
      std::string_view piece = value.substr(start, stop - start);
      start = stop + 1;
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
        piece.remove_prefix(1);
      }
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
        piece.remove_suffix(1);
      }
      const std::size_t equals = piece.find('=');
      // Names are compared whole and case-sensitively. Other cookies, and pieces without "=", are
      // passed over without spoiling the request.
      if (equals == std::string_view::npos || piece.substr(0, equals) != name) {
        continue;
      }
      const std::string_view token = piece.substr(equals + 1);
      // A repeated name gives no key even when both values are equal, so the code never has to
      // choose between two sessions.
      if (found.has_value() || !hex64(token)) {
        return std::nullopt;
      }
      found = session_key(token);
    }
  }
  return found;
}

}  // namespace morvel_browser_bridge::server::local
