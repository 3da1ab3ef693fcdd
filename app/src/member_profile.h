// The member's personal profile at the maker's online service: one request that reads it (GET)
// or replaces it (PUT, guarded by the revision it was based on), every document that comes
// back checked against the identity asked for, and the last confirmed documents kept in
// member-profiles-cache.json in the data folder, so that a read still answers offline. Also
// which member a browser's read-only local ticket was bound to, and the page's task of
// "member-profile/cloud". Owns the cache file; one process-wide lock serialises every use of it.
//
//   const boost::json::value answer = TRY(member_profile::request(
//       data_dir, kServiceOrigin, token, "Harlo", "morvel", nullptr,
//       bj::parse(R"({"method":"GET"})")));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "app/src/app_runtime.h"
#include "base/src/result.h"
#include "browser-bridge/src/local_access.h"

namespace morvel_setlist_app_lib::member_profile {

using morvel_browser_bridge::local_access::LocalAccess;

inline constexpr std::string_view kProtocol = "morvel-member-profile-1";
inline constexpr std::string_view kCacheFile = "member-profiles-cache.json";
inline constexpr std::size_t kMaxCacheBytes = 614'400;
inline constexpr std::size_t kMaxCacheDocuments = 32;
inline constexpr std::size_t kMaxBodyBytes = 262'144;
// The longest namespace and member text of a profile's identity.
inline constexpr std::size_t kMaxIdentityBytes = 160;
// The scope of documents obtained without a local ticket.
inline constexpr std::string_view kNativeScope = "native";

// The answer of a cloud task that did not complete.
inline constexpr std::string_view kAborted = "Profielaanvraag afgebroken";

// Whether `value` is a profile envelope of "morvel-member-profile-1" with a non-negative
// integer "revision", an object "data", a "namespace" of 1 to 160 bytes equal to `namespace_`
// when one is given, and a "member" equal to `member`, or with an empty `member` one of the
// band's five roster names. Other keys are not looked at.
bool valid_envelope(const boost::json::value& value, std::string_view member,
                    const std::optional<std::string>& namespace_);

// "local:" + the ticket's id + ":" + its issuer; none when its payload does not read.
std::optional<std::string> ticket_scope(const LocalAccess& ticket);

// The SHA-256 hex of `token`, a zero byte, `scope`, a zero byte, `namespace_`, a zero byte and
// `member`; none unless the namespace and the member are each 1 to 160 bytes.
std::optional<std::string> cache_key(std::string_view token, std::string_view namespace_,
                                     std::string_view member, std::string_view scope);

// The cached envelope for the identity: with a namespace and a member, the one stored under its
// key; with a namespace and an empty member, the first (by key) of that link, scope and
// namespace that is valid for any roster member; without a namespace, the first of that link
// and scope whose "member" is `member`. None when nothing fits or the cache cannot be read (a
// missing, unreadable or damaged file, one over 614,400 bytes, a poisoned cache lock).
// Thread-safe; blocking (file reads).
std::optional<boost::json::value> cache_read(const std::filesystem::path& data_dir,
                                             std::string_view token, std::string_view member,
                                             const std::optional<std::string>& namespace_,
                                             std::string_view scope);

// Stores `envelope` under its own namespace and member for the token and the ticket's scope
// ("native" when `ticket` is null; `ticket` is borrowed for the call): at most 32 documents,
// the smallest key going first (the new one too), never more than 614,400 bytes. The file is
// replaced through ".member-profile-cache-<pid>-<n>.tmp", created new with mode 0600, synced
// and renamed; any failure leaves the old file as it was, removes the temporary file and is
// not reported. Thread-safe; blocking (file writes).
void cache_write(const std::filesystem::path& data_dir, std::string_view token,
                 const LocalAccess* ticket, const boost::json::value& envelope);

// One exchange with the service for the member profile of `member` in `namespace_` (see the
// header comment): `input` is {"method":"GET"} or {"method":"PUT","if_match":"\"<revision>\"",
// "body":{"protocol":…,"data":{…}}}, checked before anything is sent. `ticket`, borrowed and
// may be null, is a local access ticket that the caller has already verified (its signature is
// not checked here). Answers {"status","value","via_bridge"} for every status the service
// gives; a GET that cannot reach the service answers the offline answer with the cached
// envelope, {"status":503,"value":{"error":…},"cached":…,"offline":true,"via_bridge":false}.
// Everything else is one Dutch sentence. A GET 200 and a PUT 200 or 201 that pass the identity
// check are cached. Thread-safe; blocks for the exchange (at most 15 s), holding no lock.
Result<boost::json::value> request(const std::filesystem::path& data_dir, std::string_view origin,
                                   std::string_view token, std::string_view member,
                                   const std::optional<std::string>& namespace_,
                                   const LocalAccess* ticket, boost::json::value input);

// The (namespace, member) that the cache binds a read-only setlist ticket to: known once a GET
// through that ticket has cached a valid profile. "Profielkoppeling ongeldig" for a token that
// is not a sync token, "Lokaal Diredaditicket ongeldig" for a ticket that is no read-only
// setlist ticket with UUID ids, "Persoonlijke Diredadigebruiker nog niet aan deze lokale
// koppeling gebonden" before such a GET. Thread-safe; blocking (file reads).
Result<std::pair<std::string, std::string>> cached_identity(const std::filesystem::path& data_dir,
                                                            std::string_view token,
                                                            const LocalAccess& ticket);

// The page's "member-profile/cloud": `request` for this computer's suite profile with the
// online library's token and the page's `body`, the activity guard of `epoch` held around the
// local reads before and after it (never during the exchange). An answer that comes back after
// a pause, a reopen or a change of the suite profile or the link is dropped with its sentence
// (a cache write it made stays). Blocking: runs on the command layer's blocking pool.
Result<boost::json::value> cloud_task(const AppRuntime& app, boost::json::value body,
                                      std::uint64_t epoch);

}  // namespace morvel_setlist_app_lib::member_profile
