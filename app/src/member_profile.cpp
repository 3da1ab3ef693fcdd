/*
 * Exchanges a member's personal profile with the online service and keeps local copies that answer
 * a GET when the service cannot be reached. A call enters through cloud_task, which supplies the
 * app's own profile and token, or goes straight to request with an optional local ticket. There
 * the input and identity are checked, the exchange is made, and an accepted profile is cached
 * under token hash, scope, namespace and member. CACHE_LOCK guards each use of the cache file.
 * cached_identity asks no network: it needs an envelope stored earlier under the same token and
 * ticket scope.
 */
#include "app/src/member_profile.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "app/src/member_profile_client.h"
#include "app/src/service_origin.h"
#include "base/src/files.h"
#include "base/src/guarded.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/identity.h"
#include "cloud/src/origin.h"
#include "network/src/gateway_client.h"
#include "network/src/suite.h"

namespace morvel_setlist_app_lib::member_profile {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace files = morvel_base::files;
namespace client = member_profile_client;
namespace local_access = morvel_browser_bridge::local_access;
namespace suite = morvel_network::suite;
using morvel_base::Error;

constexpr std::string_view kBadRequest = "Ongeldig profielverzoek";
constexpr std::string_view kNoMethod = "Profielhandeling ontbreekt";
constexpr std::string_view kOnlyGetPut =
    "Alleen GET en PUT zijn beschikbaar voor persoonlijke profielen";
constexpr std::string_view kUnquoted = "If-Match moet een geciteerde revisie bevatten";
constexpr std::string_view kBadIfMatch = "If-Match is ongeldig";
constexpr std::string_view kBodyTooLarge = "Profielgegevens zijn te groot";
constexpr std::string_view kBadIdentity = "Profielidentiteit of online koppeling ongeldig";
constexpr std::string_view kNoMember = "Persoonlijke profielgebruiker ontbreekt";
constexpr std::string_view kBadTicket = "Lokaal toegangsticket ongeldig";
constexpr std::string_view kForeignTicket = "Lokaal ticket hoort niet bij dit profiel";
constexpr std::string_view kNoScope = "Lokaal ticket is ongeldig";
constexpr std::string_view kNoClient = "Profielverbinding kon niet starten";
constexpr std::string_view kBadMethod = "Ongeldige profielhandeling";
constexpr std::string_view kOffline = "Offline; opgeslagen rechten blijven behouden";
constexpr std::string_view kGetUnreachable =
    "Online profielopslag niet bereikbaar; lokale instellingen behouden";
constexpr std::string_view kPutUnreachable = "Online profielopslag niet bereikbaar";
constexpr std::string_view kBrokenOff = "Online profielantwoord onderbroken";
constexpr std::string_view kAnswerTooLarge = "Online profielantwoord is te groot";
constexpr std::string_view kAnswerInvalid = "Online profielantwoord is ongeldig";
constexpr std::string_view kForeignProfile =
    "Online profiel hoort bij een andere gebruiker of brug";
constexpr std::string_view kForeignAnswer =
    "Online profielantwoord hoort bij een andere gebruiker of brug";
constexpr std::string_view kBadLink = "Profielkoppeling ongeldig";
constexpr std::string_view kBadSetlistTicket = "Lokaal Diredaditicket ongeldig";
constexpr std::string_view kUnbound =
    "Persoonlijke Diredadigebruiker nog niet aan deze lokale koppeling gebonden";
constexpr std::string_view kBadCachedMember = "Gecachte profielidentiteit ongeldig";
constexpr std::string_view kNoProfile = "Kies eerst je bestaande persoonlijke Diredadigebruiker";
constexpr std::string_view kNotLinked =
    "Online bibliotheek niet gekoppeld; persoonlijke profielsync blijft lokaal bewaard";
constexpr std::string_view kProfileGone = "Bandidentiteit gewijzigd";
constexpr std::string_view kChanged =
    "Gebruiker of online koppeling gewijzigd; profielantwoord genegeerd";

constexpr std::size_t kTokenSize = 78;
// Limits the number of digits, not the value: leading zeros count too, and twenty nines pass.
constexpr std::size_t kMaxRevisionDigits = 20;

// Process-wide: one lock around every read and write of the cache file (a holder that failed
// leaves the cache unavailable for the rest of the process), and the number of the next
// temporary file, so that concurrent writers never share one.
morvel_base::Guarded<std::monostate> CACHE_LOCK{"Profielcache niet beschikbaar"};
std::atomic<std::uint64_t> CACHE_TEMP{0};

// Null stands both for an absent key and for a value that is not a text. The pointer leads into
// `object`, so it must not outlive it.
const bj::string* text_of(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found != nullptr ? found->if_string() : nullptr;
}

// The length is counted in bytes, so a letter that takes two bytes in UTF-8 counts twice.
bool identity_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdentityBytes;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The sync-token form, hexadecimal digits of either case.
bool sync_token(std::string_view token) {
  // The order matters: once starts_with holds, stepping over the prefix cannot pass the end of the
  // token.
  return token.size() == kTokenSize && token.starts_with(morvel_cloud::kTokenPrefix) &&
         std::all_of(token.begin() + morvel_cloud::kTokenPrefix.size(), token.end(), is_hex);
}

// A UUID in its hyphenated form, the one form of 36 characters.
bool hyphenated_uuid(std::string_view text) {
  return text.size() == 36 && morvel_base::uuid::is_uuid(text);
}

bool non_negative_integer(const bj::value& value) {
  // Boost.JSON's parser stores a whole number as signed when it fits and as unsigned above that,
  // so both kinds are accepted. A number stored as a double, such as 3.0, is refused.
  return value.is_uint64() || (value.is_int64() && value.get_int64() >= 0);
}

// What `request` sends, once the input passed its checks.
struct Checked {
  std::string method;
  // Set for a PUT only, as is the body, and kept with its quotes, just as the caller gave it.
  std::optional<std::string> if_match;
  std::optional<std::string> body;  // Compact JSON.
};

Result<void> check_if_match(std::string_view quoted) {
  // The size test comes first because a lone quote is both front and back; without it, size minus
  // 2 would wrap around below. A text of "12" in quotes passes and leaves the digits 12.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return Error(kUnquoted);
  }
  const std::string_view digits = quoted.substr(1, quoted.size() - 2);
  if (digits.empty() || digits.size() > kMaxRevisionDigits ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error(kBadIfMatch);
  }
  return {};
}

Result<std::string> body_text(const bj::value& body) {
  const bj::object* object = body.if_object();
  // Exactly two members, together with the two lookups below, means that "protocol" and "data" are
  // there and nothing else is.
  if (object == nullptr || object->size() != 2) {
    return Error(kBadRequest);
  }
  const bj::string* protocol = text_of(*object, "protocol");
  const bj::value* data = object->if_contains("data");
  if (protocol == nullptr || *protocol != kProtocol || data == nullptr || !data->is_object()) {
    return Error(kBadRequest);
  }
  // The limit holds for the compact text that is sent, so spacing in the caller's own JSON does
  // not count.
  std::string text = morvel_base::json::canonical_text(body);
  if (text.size() > kMaxBodyBytes) {
    return Error(kBodyTooLarge);
  }
  return text;
}

Result<Checked> check_input(const bj::value& input) {
  const bj::object* object = input.if_object();
  if (object == nullptr) {
    return Error(kBadRequest);
  }
  // An unknown key is refused before the method is read, so the size tests below need to count
  // known keys only.
  for (const auto& member : *object) {
    if (member.key() != "method" && member.key() != "body" && member.key() != "if_match") {
      return Error(kBadRequest);
    }
  }
  const bj::string* method = text_of(*object, "method");
  if (method == nullptr) {
    return Error(kNoMethod);
  }
  const bj::string* if_match = text_of(*object, "if_match");  // Not a text: absent.
  // A GET may carry nothing but its method, so a GET with an if_match is refused. For a PUT, size
  // 3 with only known keys means that method, body and if_match are all present; a PUT therefore
  // cannot leave out the revision it builds on.
  const bool get = *method == "GET" && object->size() == 1;
  const bool put =
      *method == "PUT" && object->size() == 3 && object->contains("body") && if_match != nullptr;
  if (!get && !put) {
    return Error(kOnlyGetPut);
  }
  Checked checked{std::string(*method), std::nullopt, std::nullopt};
  if (put) {
    TRY(check_if_match(*if_match));
    checked.if_match = std::string(*if_match);
    std::string body = TRY(body_text(object->at("body")));
    checked.body = std::move(body);
  }
  return checked;
}

// The claims of a ticket as this module reads them; none when the payload does not read.
std::optional<local_access::LocalClaims> claims_of(const LocalAccess& ticket) {
  Result<local_access::LocalClaims> claims = ticket.claims();
  if (!claims.has_value()) {
    return std::nullopt;
  }
  return std::move(*claims);
}

// The scope of the request, once the ticket (or without one the member) fits the identity.
Result<std::string> request_scope(std::string_view member,
                                  const std::optional<std::string>& namespace_,
                                  const LocalAccess* ticket) {
  // Without a ticket the member must be on the roster, and the fixed native scope keeps these
  // cache entries apart from those of tickets.
  if (ticket == nullptr) {
    if (!suite::roster_name(member)) {
      return Error(kNoMember);
    }
    return std::string(kNativeScope);
  }
  const std::optional<local_access::LocalClaims> claims = claims_of(*ticket);
  if (!claims.has_value()) {
    return Error(kBadTicket);
  }
  // An absent namespace is compared as an empty text, so a ticket that names a namespace is
  // refused when the caller gives none.
  if (claims->namespace_ != namespace_.value_or(std::string())) {
    return Error(kForeignTicket);
  }
  // A "setlist" ticket speaks for the library and not for a person: the caller must leave the
  // member empty and the ticket must not be writable. Whose profile it is then follows from the
  // answer, where valid_envelope accepts any roster name for an empty member.
  if (claims->service == "setlist" &&
      !(member.empty() && claims->member == "library" && !claims->writable)) {
    return Error(kForeignTicket);
  }
  // A "mix" ticket belongs to one member: the name must match exactly and the ticket must be
  // writable, for a GET as well as a PUT.
  if (claims->service == "mix" && !(claims->member == member && claims->writable)) {
    return Error(kForeignTicket);
  }
  if (claims->service != "mix" && claims->service != "setlist") {
    return Error(kForeignTicket);
  }
  std::optional<std::string> scope = ticket_scope(*ticket);
  if (!scope.has_value()) {
    return Error(kNoScope);
  }
  return std::move(*scope);
}

// The documents of the cache file; none when it cannot be used. The caller holds CACHE_LOCK.
std::optional<bj::object> read_documents(const fs::path& data_dir) {
  // Callers cannot tell the failures apart: an absent, oversized, damaged or other-version file
  // counts as no cache. cache_read then finds nothing, and cache_write starts from an empty set
  // and replaces the file.
  const Result<std::string> text = files::read_file(data_dir / kCacheFile, kMaxCacheBytes);
  if (!text.has_value()) {
    return std::nullopt;
  }
  Result<bj::value> parsed = morvel_base::json::parse(*text, kMaxCacheBytes);
  bj::object* cache = parsed.has_value() ? parsed->if_object() : nullptr;
  if (cache == nullptr) {
    return std::nullopt;
  }
  const bj::value* version = cache->if_contains("version");
  bj::value* documents = cache->if_contains("documents");
  const bool one = version != nullptr && ((version->is_int64() && version->get_int64() == 1) ||
                                          (version->is_uint64() && version->get_uint64() == 1));
  if (!one || documents == nullptr || !documents->is_object()) {
    return std::nullopt;
  }
  return std::move(documents->get_object());
}

// The smallest key of `documents` in byte order whose document `fits`; none when none does.
template <typename Fits>
const bj::value* first_fitting(const bj::object& documents, std::string_view prefix, Fits fits) {
  // A JSON object is not sorted, so all entries are visited; taking the smallest key makes the
  // choice independent of their order in the file. The result points into `documents` and lives no
  // longer than it.
  const bj::key_value_pair* first = nullptr;
  for (const bj::key_value_pair& entry : documents) {
    if (entry.key().starts_with(prefix) && fits(entry.value()) &&
        (first == nullptr || entry.key() < first->key())) {
      first = &entry;
    }
  }
  return first != nullptr ? &first->value() : nullptr;
}

// Each part ends in a zero byte, so the scope "local:a:b" does not match keys of "local:a:bc". The
// token enters as a hash, which keeps its own text out of the cache file.
std::string key_prefix(std::string_view token, std::string_view scope) {
  std::string prefix = morvel_browser_bridge::identity::hash(token);
  prefix += '\0';
  prefix += scope;
  prefix += '\0';
  return prefix;
}

// An absent field or one of another type reads as false, so the answer's "via_bridge" is a Boolean
// in every case.
bool via_bridge() {
  const bj::value status = morvel_network::gateway::transport_status();
  const bj::object* object = status.if_object();
  const bj::value* found = object != nullptr ? object->if_contains("via_bridge") : nullptr;
  return found != nullptr && found->is_bool() && found->get_bool();
}

// The stored profile goes under "cached", while "value" holds an error text with status 503, so
// the page can tell an old copy from a live answer. Without a stored copy the call fails.
Result<bj::value> offline_answer(const fs::path& data_dir, std::string_view token,
                                 std::string_view member,
                                 const std::optional<std::string>& namespace_,
                                 std::string_view scope) {
  std::optional<bj::value> cached = cache_read(data_dir, token, member, namespace_, scope);
  if (!cached.has_value()) {
    return Error(kGetUnreachable);
  }
  bj::object answer;
  answer["status"] = 503;
  answer["value"] = bj::object{{"error", kOffline}};
  answer["cached"] = std::move(*cached);
  answer["offline"] = true;
  answer["via_bridge"] = false;
  return bj::value(std::move(answer));
}

// The identity check of an answer, and the cache write of one that passed.
Result<void> accept_answer(const fs::path& data_dir, std::string_view token,
                           std::string_view member, const std::optional<std::string>& namespace_,
                           const LocalAccess* ticket, std::string_view method, long status,
                           const bj::value& value) {
  if (method == "GET") {
    // Any other status of a GET goes back to the caller unchecked and leaves the cache alone.
    if (status != 200) {
      return {};
    }
    if (!valid_envelope(value, member, namespace_)) {
      return Error(kForeignProfile);
    }
    cache_write(data_dir, token, ticket, value);
    return {};
  }
  const bj::object* object = value.if_object();
  // A PUT's answer is checked when it looks like a profile: status 200, 201 or 409 and an object
  // with "protocol". Anything else, such as a 500 with an error object, is passed on as it came
  // and is not cached.
  if ((status != 200 && status != 201 && status != 409) || object == nullptr ||
      !object->contains("protocol")) {
    return {};
  }
  if (!valid_envelope(value, member, namespace_)) {
    return Error(kForeignAnswer);
  }
  // A 409 means that the write was refused. Its profile must still belong to this identity, but
  // the cached copy stays as it was.
  if (status != 409) {
    cache_write(data_dir, token, ticket, value);
  }
  return {};
}

// The activity guard of `epoch`, or none where the runtime has no activity guard.
using Held = std::optional<activity::Activity::Guard>;
// The caller must keep the result in a named variable, since the guard lasts as long as that
// variable. An empty Held lets callers run the same code where there is nothing to guard.
Result<Held> hold(const AppRuntime& app, std::uint64_t epoch) {
  if (app.activity == nullptr) {
    return Held();
  }
  activity::Activity::Guard guard = TRY(app.activity->guard(epoch));
  return Held(std::move(guard));
}

std::optional<std::string> bridge_token(const AppRuntime& app) {
  return app.cloud != nullptr ? app.cloud->bridge_token() : std::nullopt;
}

}  // namespace

// An empty member or absent namespace widens the check: any roster name, or any namespace of valid
// length, will do. Given values must match exactly. The revision and data are tested for their
// kind only.
bool valid_envelope(const bj::value& value, std::string_view member,
                    const std::optional<std::string>& namespace_) {
  const bj::object* object = value.if_object();
  if (object == nullptr) {
    return false;
  }
  const bj::string* protocol = text_of(*object, "protocol");
  const bj::string* space = text_of(*object, "namespace");
  const bj::string* who = text_of(*object, "member");
  const bj::value* revision = object->if_contains("revision");
  const bj::value* data = object->if_contains("data");
  if (protocol == nullptr || *protocol != kProtocol || space == nullptr || !identity_text(*space) ||
      (namespace_.has_value() && *space != *namespace_)) {
    return false;
  }
  if (who == nullptr || (member.empty() ? !suite::roster_name(*who) : *who != member)) {
    return false;
  }
  return revision != nullptr && non_negative_integer(*revision) && data != nullptr &&
         data->is_object();
}

// Id "a" and issuer "b" give "local:a:b". Entries stored under one ticket id are therefore not
// found with a ticket that has another id.
std::optional<std::string> ticket_scope(const LocalAccess& ticket) {
  const std::optional<local_access::LocalClaims> claims = claims_of(ticket);
  if (!claims.has_value()) {
    return std::nullopt;
  }
  return "local:" + claims->id + ":" + claims->issuer;
}

// The layout is token hash, scope, namespace, member, with a zero byte between them. cache_read
// searches by the leading parts, so their order must stay the same in both. An empty member is
// refused: its key would equal the bare prefix of a namespace.
std::optional<std::string> cache_key(std::string_view token, std::string_view namespace_,
                                     std::string_view member, std::string_view scope) {
  if (!identity_text(namespace_) || !identity_text(member)) {
    return std::nullopt;
  }
  std::string key = key_prefix(token, scope);
  key += namespace_;
  key += '\0';
  key += member;
  return key;
}

std::optional<bj::value> cache_read(const fs::path& data_dir, std::string_view token,
                                    std::string_view member,
                                    const std::optional<std::string>& namespace_,
                                    std::string_view scope) {
  const auto locked = CACHE_LOCK.lock();
  if (!locked.has_value()) {
    return std::nullopt;
  }
  const std::optional<bj::object> documents = read_documents(data_dir);
  if (!documents.has_value()) {
    return std::nullopt;
  }
  const bj::value* found = nullptr;
  // What the caller knows decides the search: namespace and member give the exact key; a namespace
  // alone gives the first valid profile in it; without a namespace, the first document that names
  // the member is taken.
  if (namespace_.has_value() && !member.empty()) {
    const std::optional<std::string> key = cache_key(token, *namespace_, member, scope);
    found = key.has_value() ? documents->if_contains(*key) : nullptr;
  } else if (namespace_.has_value()) {
    std::string prefix = key_prefix(token, scope);
    prefix += *namespace_;
    // The closing zero byte keeps a search for the namespace "band" from also matching "band2".
    prefix += '\0';
    found = first_fitting(*documents, prefix, [&namespace_](const bj::value& document) {
      return valid_envelope(document, "", namespace_);
    });
  } else {
    // The member is compared inside the document, because its place in the key comes after the
    // unknown namespace. If the member has entries in several namespaces, the one first in byte
    // order wins.
    found = first_fitting(*documents, key_prefix(token, scope), [member](const bj::value& doc) {
      const bj::object* object = doc.if_object();
      const bj::string* who = object != nullptr ? text_of(*object, "member") : nullptr;
      return who != nullptr && *who == member;
    });
  }
  if (found == nullptr) {
    return std::nullopt;
  }
  // Returned as a copy, because `documents` ends with this call.
  return *found;
}

void cache_write(const fs::path& data_dir, std::string_view token, const LocalAccess* ticket,
                 const bj::value& envelope) {
  // Held from the read to the rename: otherwise two writers in this process could both start from
  // the same old file, and the later one would drop the other's entry.
  const auto locked = CACHE_LOCK.lock();
  const bj::object* object = envelope.if_object();
  if (!locked.has_value() || object == nullptr) {
    return;
  }
  const bj::string* space = text_of(*object, "namespace");
  const bj::string* member = text_of(*object, "member");
  if (space == nullptr || member == nullptr) {
    return;
  }
  // A ticket whose claims do not read has no scope, hence no key, and nothing is stored.
  const std::optional<std::string> scope =
      ticket != nullptr ? ticket_scope(*ticket) : std::string(kNativeScope);
  const std::optional<std::string> key =
      scope.has_value() ? cache_key(token, *space, *member, *scope) : std::nullopt;
  if (!key.has_value()) {
    return;
  }
  bj::object documents = read_documents(data_dir).value_or(bj::object());
  documents[*key] = envelope;
  // Entries go by key order, not by age. The loop also trims a file that already held more
  // documents than the limit.
  while (documents.size() > kMaxCacheDocuments) {
    const auto smallest = std::min_element(
        documents.begin(), documents.end(),
        [](const bj::key_value_pair& a, const bj::key_value_pair& b) { return a.key() < b.key(); });
    documents.erase(smallest);
  }
  const std::string text = morvel_base::json::canonical_text(
      bj::value({{"version", 1}, {"documents", std::move(documents)}}));
  // read_documents applies the same limit, so a larger file would be written only to be ignored;
  // the old file stays instead.
  if (text.size() > kMaxCacheBytes) {
    return;
  }
  // For example ".member-profile-cache-4242-0.tmp": the process id separates processes, the
  // counter separates writes within one. The file lies in the data folder itself, so the final
  // rename stays inside one folder.
  const std::string temporary = ".member-profile-cache-" + std::to_string(::getpid()) + "-" +
                                std::to_string(CACHE_TEMP.fetch_add(1)) + ".tmp";
  // Private from its creation: the cache holds the members' personal profiles. A failure
  // leaves the old file; the cache is a convenience, never a reason to refuse an answer.
  (void)files::write_atomically_via(data_dir / kCacheFile, data_dir / temporary, text,
                                    files::Privacy::Private, files::FolderSync::Wait,
                                    files::Leftover::Refuse);
}

Result<bj::value> request(const fs::path& data_dir, std::string_view origin, std::string_view token,
                          std::string_view member, const std::optional<std::string>& namespace_,
                          const LocalAccess* ticket, bj::value input) {
  const Checked checked = TRY(check_input(input));
  // The origin is not handed to the exchange; it is compared here so that a link to another
  // service is refused before its token is used. An empty member passes at this point, because a
  // "setlist" ticket needs it.
  if (origin != morvel_cloud::kServiceOrigin || !sync_token(token) ||
      member.size() > kMaxIdentityBytes) {
    return Error(kBadIdentity);
  }
  // This and the grant header below come before the exchange, so a ticket that does not fit the
  // identity ends the call with nothing sent.
  const std::string scope = TRY(request_scope(member, namespace_, ticket));
  std::optional<std::string> grant;
  if (ticket != nullptr) {
    std::string header = TRY(ticket->profile_grant_header());
    grant = std::move(header);
  }
  client::Outcome outcome =
      client::exchange({checked.method, token, grant, checked.if_match, checked.body},
                       morvel_cloud::transport_from_environment());
  // Only a GET that could not reach the service falls back on the cache. An unreachable PUT fails,
  // since an old copy would say nothing about whether the change was stored, and an answer that
  // broke off or grew too large fails for both methods.
  switch (outcome.kind) {
    case client::Outcome::Kind::NoClient:
      return Error(kNoClient);
    case client::Outcome::Kind::BadMethod:
      return Error(kBadMethod);
    case client::Outcome::Kind::Unreachable:
      if (checked.method == "GET") {
        return offline_answer(data_dir, token, member, namespace_, scope);
      }
      return Error(kPutUnreachable);
    case client::Outcome::Kind::BrokenOff:
      return Error(kBrokenOff);
    case client::Outcome::Kind::TooLarge:
      return Error(kAnswerTooLarge);
    case client::Outcome::Kind::Answered:
      break;
  }
  // Parsing comes before any look at the status, so an error page in HTML gives kAnswerInvalid and
  // its status is not passed on.
  Result<bj::value> value = morvel_base::json::parse(outcome.body, client::kMaxAnswer);
  if (!value.has_value()) {
    return Error(kAnswerInvalid);
  }
  // Must run before the value is moved into the answer below, as it reads the value and may store
  // a copy. A profile of another identity ends the call here.
  TRY(accept_answer(data_dir, token, member, namespace_, ticket, checked.method, outcome.status,
                    *value));
  bj::object answer;
  answer["status"] = outcome.status;
  answer["value"] = std::move(*value);
  answer["via_bridge"] = via_bridge();
  return bj::value(std::move(answer));
}

Result<std::pair<std::string, std::string>> cached_identity(const fs::path& data_dir,
                                                            std::string_view token,
                                                            const LocalAccess& ticket) {
  if (!sync_token(token)) {
    return Error(kBadLink);
  }
  const std::optional<local_access::LocalClaims> claims = claims_of(ticket);
  // The ticket must be the library's read-only one, with its three ids in hyphenated form, before
  // anything is looked up under its scope.
  if (!claims.has_value() || claims->service != "setlist" || claims->member != "library" ||
      claims->writable || !hyphenated_uuid(claims->id) || !hyphenated_uuid(claims->browser) ||
      !hyphenated_uuid(claims->issuer) || !identity_text(claims->namespace_)) {
    return Error(kBadSetlistTicket);
  }
  const std::optional<std::string> scope = ticket_scope(ticket);
  if (!scope.has_value()) {
    return Error(kBadSetlistTicket);
  }
  // The empty member asks for the first valid profile in the ticket's namespace; the member's name
  // is then taken from that document.
  const std::optional<bj::value> found =
      cache_read(data_dir, token, "", claims->namespace_, *scope);
  if (!found.has_value()) {
    return Error(kUnbound);
  }
  // as_object cannot fail here: with a namespace and no member, cache_read returns only documents
  // that passed valid_envelope, which are objects.
  const bj::string* member = text_of(found->as_object(), "member");
  if (member == nullptr || !suite::roster_name(*member)) {
    return Error(kBadCachedMember);
  }
  return std::pair(claims->namespace_, std::string(*member));
}

Result<bj::value> cloud_task(const AppRuntime& app, bj::value body, std::uint64_t epoch) {
  std::optional<suite::Profile> profile;
  std::optional<std::string> token;
  {
    // Profile and token are read under one guard and kept as the state that the answer is compared
    // with afterwards.
    const Held held = TRY(hold(app, epoch));
    std::optional<suite::Profile> loaded = TRY(suite::load(app.data_dir));
    if (!loaded.has_value()) {
      return Error(kNoProfile);
    }
    profile = std::move(loaded);
    token = bridge_token(app);
    if (!token.has_value()) {
      return Error(kNotLinked);
    }
  }  // The guard goes before the exchange: a pause must not wait for the network.
  bj::value answer = TRY(request(app.data_dir, kServiceOrigin, *token, profile->member,
                                 profile->namespace_, nullptr, std::move(body)));
  // The same epoch is asked for again, so if it no longer holds after the exchange, the answer is
  // dropped. By then request may already have cached the profile, but under the old token and
  // identity.
  const Held held = TRY(hold(app, epoch));
  const std::optional<suite::Profile> now = TRY(suite::load(app.data_dir));
  if (!now.has_value()) {
    return Error(kProfileGone);
  }
  // If the user picks another member or links another token during the exchange, the answer would
  // land in the wrong profile on the page. After a PUT this error does not mean that the service
  // stored nothing.
  if (*now != *profile || bridge_token(app) != token) {
    return Error(kChanged);
  }
  return answer;
}

}  // namespace morvel_setlist_app_lib::member_profile
