/*
 * Fetches the update server's index of releases and turns it into one answer for an app, a
 * platform and a running version. Unless forced, check tries the process-wide cache first;
 * otherwise fetch gets and parses the index, and select picks and validates the release. The
 * outcome, a failure included, goes back into the cache, which cached_latest reads without
 * waiting. select, version, safe_download and expected_filename work on their arguments alone.
 */
#include "network/src/updates.h"

#include <array>
#include <charconv>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include <boost/json.hpp>
#include <curl/curl.h>

#include "base/src/clock.h"
#include "base/src/guarded.h"
#include "base/src/json.h"
#include "base/src/text.h"
#include "network/src/update_client.h"
#include "network/src/update_fields.h"

namespace morvel_network::updates {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

constexpr std::array<std::string_view, 4> kApps = {"diredadi", "recorder", "sorvane", "brug"};
constexpr std::chrono::milliseconds kCheckTimeout{5'000};

// The platforms with downloads: the ending of their addresses and their stored files.
struct Platform {
  std::string_view word;
  std::string_view extension;
};
constexpr std::array<Platform, 3> kPlatforms = {Platform{"windows", "exe"},
                                                Platform{"android", "apk"}, Platform{"mac", "zip"}};

const Platform* platform_of(std::string_view word) {
  for (const Platform& platform : kPlatforms) {
    if (platform.word == word) {
      return &platform;
    }
  }
  return nullptr;
}

bool known_app(std::string_view app) {
  for (const std::string_view word : kApps) {
    if (word == app) {
      return true;
    }
  }
  return false;
}

std::string fallback_page() { return std::string(kOrigin) + std::string(kFallbackPath); }

using update_fields::is_hex_digest;
using update_fields::non_negative;

// Null for a missing member and for one of another type alike. The pointer leads into `object` and
// is valid only as long as that object is.
const bj::string* text_member(const bj::object& object, std::string_view key) {
  const bj::value* member = object.if_contains(key);
  return member != nullptr ? member->if_string() : nullptr;
}

bool is_package_part_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// At least two non-empty parts: "com.app" passes, "app" and "com.my-app" do not. A missing member
// arrives here as null and is refused.
bool valid_package_name(const bj::string* name) {
  if (name == nullptr || name->size() > 160) {
    return false;
  }
  const std::vector<std::string_view> parts =
      morvel_base::text::split(std::string_view(*name), '.');
  if (parts.size() < 2) {
    return false;
  }
  for (const std::string_view part : parts) {
    if (part.empty()) {
      return false;
    }
    for (const char c : part) {
      if (!is_package_part_char(c)) {
        return false;
      }
    }
  }
  return true;
}

bool valid_abis(const bj::value* abis) {
  const bj::array* list = abis != nullptr ? abis->if_array() : nullptr;
  if (list == nullptr || list->empty() || list->size() > 16) {
    return false;
  }
  for (const bj::value& abi : *list) {
    const bj::string* text = abi.if_string();
    if (text == nullptr || text->empty() || text->size() > 64) {
      return false;
    }
  }
  return true;
}

// The Android members of `found`, checked in their order and added to `release`.
Result<void> add_android(const bj::object& found, bj::object& release) {
  // Nothing is written to `release` until all four members have passed, so a refusal leaves it as
  // it was.
  const bj::string* package = text_member(found, "packageName");
  if (!valid_package_name(package)) {
    return Error("Android-pakketnaam ontbreekt");
  }
  const std::optional<std::uint64_t> code = non_negative(found.if_contains("versionCode"));
  if (!code.has_value() || *code < 1) {
    return Error("Android-versiecode ontbreekt");
  }
  const std::optional<std::uint64_t> min_sdk = non_negative(found.if_contains("minSdk"));
  // Both ends are allowed: 24 and 100 pass, 23 and 101 are refused, and non_negative has already
  // turned 24.0 into none.
  if (!min_sdk.has_value() || *min_sdk < 24 || *min_sdk > 100) {
    return Error("Android-minimumversie ontbreekt");
  }
  const bj::value* abis = found.if_contains("abis");
  if (!valid_abis(abis)) {
    return Error("Android-architectuur ontbreekt");
  }
  release["packageName"] = *package;
  release["versionCode"] = found.at("versionCode");
  release["minSdk"] = found.at("minSdk");
  release["abis"] = *abis;
  return {};
}

// --- The cache ---

struct Entry {
  // When the answer was stored; on the monotonic clock, so setting the system time neither expires
  // nor revives an entry.
  std::chrono::steady_clock::time_point at;
  Result<bj::value> result;
};
using Cache = morvel_base::guarded::Guarded<std::map<std::string, Entry, std::less<>>>;

// Built on the first call, which the language makes thread-safe. Entries are replaced but never
// removed, so an expired one remains for cached_latest.
Cache& cache() {
  static Cache entries("Herstart de app", std::map<std::string, Entry, std::less<>>{});
  return entries;
}

// For example "recorder:windows:1.4.0". The running version belongs in the key because the status
// depends on it: an updated app must not get its old version's answer.
std::string cache_key(std::string_view app, std::string_view platform, std::string_view current) {
  std::string key(app);
  key += ':';
  key += platform;
  key += ':';
  key += current;
  return key;
}

// The outer optional says whether the cache can answer; the Result inside may still be an error
// sentence, which is reused like any other answer.
std::optional<Result<bj::value>> cached(const std::string& key) {
  Result<Cache::Locked> entries = cache().lock();
  if (!entries.has_value()) {
    return std::nullopt;  // Poisoned: fetch without the cache.
  }
  const auto found = (*entries)->find(key);
  if (found == (*entries)->end()) {
    return std::nullopt;
  }
  const Entry& entry = found->second;
  // Whole seconds, rounded down: a failure aged 599.9 s counts as 599 and is reused, at 600 s it
  // is fetched again.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(
      morvel_base::clock::monotonic_now() - entry.at);
  const std::chrono::seconds lifetime =
      entry.result.has_value() ? kResultLifetime : kFailureLifetime;
  if (age >= lifetime) {
    return std::nullopt;
  }
  return entry.result;
}

// The time is taken after the request, so a slow fetch does not shorten the lifetime. Without the
// lock the answer is just not kept.
void store(const std::string& key, const Result<bj::value>& result) {
  Result<Cache::Locked> entries = cache().lock();
  if (!entries.has_value()) {
    return;
  }
  (*entries)->insert_or_assign(key, Entry{morvel_base::clock::monotonic_now(), result});
}

// --- The request ---

Result<bj::value> fetch(std::string_view app, std::string_view platform, std::string_view current,
                        bool force) {
  const std::string url = std::string(kOrigin) + std::string(kIndexPath);
  // Declared before `client`, so it is destroyed after it: the body callback was given a pointer
  // to it.
  curl_handle::BoundedBody transfer{nullptr, kMaxIndexBytes};
  const update_client::Settings settings{"Accept: application/json", std::nullopt, kCheckTimeout,
                                         !force};
  Result<update_client::Client> client = update_client::make(
      url, settings, &curl_handle::take_bounded_body, static_cast<void*>(&transfer));
  if (!client.has_value()) {
    return Error("Updatecontrole kon niet starten");
  }
  transfer.handle = client->handle.get();
  const CURLcode code = curl_easy_perform(transfer.handle);
  const long status = curl_handle::status_of(transfer.handle);
  // The order of the tests decides the sentence: no status, a status without success, a body over
  // the limit, and only then a curl error such as a connection cut halfway. An oversized index is
  // thus reported as such even if curl failed too.
  if (status == 0) {
    return Error("Geen verbinding met de updateserver. Probeer het later opnieuw.");
  }
  if (!update_client::is_success(status)) {
    return Error("Updateserver tijdelijk niet beschikbaar. Probeer het later opnieuw.");
  }
  if (transfer.too_large) {
    return Error("Updateoverzicht te groot");
  }
  if (code != CURLE_OK) {
    return Error("Updateoverzicht niet volledig ontvangen");
  }
  const Result<bj::value> index = morvel_base::json::parse(transfer.body, kMaxIndexBytes);
  if (!index.has_value()) {
    return Error("Updateoverzicht niet herkend");
  }
  // The answer holds copies of the index's texts, so it stays valid when `index` is destroyed on
  // return.
  return select(*index, app, platform, current);
}

}  // namespace

Result<bj::value> check(std::string_view app, std::string_view platform, std::string_view current,
                        bool force) {
  const std::string key = cache_key(app, platform, current);
  // A forced check skips only the reading; its result is still stored and so serves later unforced
  // checks.
  if (!force) {
    if (std::optional<Result<bj::value>> answer = cached(key); answer.has_value()) {
      return std::move(*answer);
    }
  }
  Result<bj::value> result = fetch(app, platform, current, force);
  store(key, result);
  return result;
}

std::optional<std::string> cached_latest(std::string_view app, std::string_view platform,
                                         std::string_view current) {
  const std::string key = cache_key(app, platform, current);
  // Two layers to test: the outer Result fails for a poisoned lock, the inner optional is empty
  // when the lock is held elsewhere.
  Result<std::optional<Cache::Locked>> entries = cache().try_lock();
  if (!entries.has_value() || !entries->has_value()) {
    return std::nullopt;
  }
  const auto& map = ***entries;
  const auto found = map.find(key);
  if (found == map.end() || !found->second.result.has_value()) {
    return std::nullopt;
  }
  const bj::object* answer = found->second.result->if_object();
  const bj::value* release = answer != nullptr ? answer->if_contains("release") : nullptr;
  const bj::object* fields = release != nullptr ? release->if_object() : nullptr;
  const bj::string* text = fields != nullptr ? text_member(*fields, "version") : nullptr;
  if (text == nullptr) {
    return std::nullopt;
  }
  // A copy, because the text belongs to the cache entry and the lock ends with this return.
  return std::string(*text);
}

Result<bj::value> select(const bj::value& index, std::string_view app, std::string_view platform,
                         std::string_view current) {
  const std::optional<Version> running = version(current);
  if (!known_app(app) || !running.has_value()) {
    return Error("De appversie kan niet worden bepaald");
  }
  const bj::object* top = index.if_object();
  const bj::value* schema = top != nullptr ? top->if_contains("schema") : nullptr;
  // The integer 1 passes; 1.0, "1" and 2 do not. Tested before the releases are read, so another
  // layout is not reported as a damaged index.
  if (schema == nullptr || !schema->is_number() || schema->is_double() ||
      non_negative(schema) != std::optional<std::uint64_t>(1)) {
    return Error("Het updateoverzicht wordt nog niet ondersteund");
  }
  const bj::value* releases = top->if_contains("releases");
  const bj::array* list = releases != nullptr ? releases->if_array() : nullptr;
  if (list == nullptr || list->size() > kMaxReleases) {
    return Error("Het updateoverzicht is ongeldig");
  }
  // Points into `index`. The loop runs on after a match, since a second entry for the same app and
  // platform refuses the whole index.
  const bj::object* found = nullptr;
  for (const bj::value& element : *list) {
    const bj::object* release = element.if_object();
    if (release == nullptr) {
      continue;
    }
    const bj::string* release_app = text_member(*release, "app");
    const bj::string* release_platform = text_member(*release, "platform");
    if (release_app == nullptr || release_platform == nullptr || *release_app != app ||
        *release_platform != platform) {
      continue;
    }
    if (found != nullptr) {
      return Error("Het updateoverzicht bevat dubbele versies");
    }
    found = release;
  }
  // Also reached for an empty list or an unknown platform word: an ordinary answer, cached for
  // kResultLifetime, not an error.
  if (found == nullptr) {
    return bj::value(bj::object{{"status", "unsupported"},
                                {"current", current},
                                {"message", "Download voor dit apparaat bekijken"},
                                {"fallback", fallback_page()}});
  }
  const bj::string* release_version = text_member(*found, "version");
  const std::optional<Version> offered =
      release_version != nullptr ? version(*release_version) : std::nullopt;
  if (!offered.has_value()) {
    return Error("De updateversie is ongeldig");
  }
  const bj::string* url = text_member(*found, "url");
  if (url == nullptr || !safe_download(*url)) {
    return Error("De downloadlink is ongeldig");
  }
  const std::optional<std::uint64_t> size = non_negative(found->if_contains("size"));
  if (!size.has_value() || *size < 1 || *size > kMaxDownloadBytes) {
    return Error("De downloadgrootte is ongeldig");
  }
  const bj::string* sha256 = text_member(*found, "sha256");
  if (sha256 == nullptr || !is_hex_digest(*sha256)) {
    return Error("De bestandscontrole ontbreekt");
  }
  const Platform* kind = platform_of(platform);
  if (kind == nullptr) {
    return Error("Geen download voor dit apparaat");
  }
  // safe_download accepts any of three endings; this narrows them to the platform's own, so a
  // "windows" release with an ".apk" address is refused.
  const std::string ending = "." + std::string(kind->extension);
  if (url->size() <= 3 || !std::string_view(*url).ends_with(ending)) {
    return Error("De download past niet bij dit apparaat");
  }
  // Compared as numbers: "0.10.0" is newer than "0.9.56" because 10 > 9, though as text it would
  // sort first. An equal or older release gives "current".
  const char* status = *offered > *running ? "available" : "current";
  bj::object release{{"app", app},  {"platform", platform},      {"version", *release_version},
                     {"url", *url}, {"size", found->at("size")}, {"sha256", *sha256}};
  if (platform == "android") {
    TRY(add_android(*found, release));
  }
  return bj::value(bj::object{{"status", status},
                              {"current", current},
                              {"release", std::move(release)},
                              {"fallback", fallback_page()}});
}

// "0.9.56" becomes {0, 9, 56}; "0.9" and "v0.9.56" give nothing. Leading zeros do not count:
// "0.09.56" is the same version.
std::optional<Version> version(std::string_view text) {
  const std::vector<std::string_view> parts = morvel_base::text::split(text, '.');
  if (parts.size() != 3) {
    return std::nullopt;
  }
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) {
      return std::nullopt;
    }
    for (const char c : part) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
    }
    // Digits alone do not prove that the number fits: 18446744073709551616 is one more than 64
    // bits hold and comes back as an error here.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
    if (error != std::errc() || end != part.data() + part.size()) {
      return std::nullopt;
    }
  }
  return Version{numbers[0], numbers[1], numbers[2]};
}

bool safe_download(std::string_view address) {
  const std::string prefix = std::string(kOrigin) + std::string(kDownloadsPath);
  if (!address.starts_with(prefix) || address.size() == prefix.size()) {
    return false;
  }
  const std::string_view name = address.substr(prefix.size());
  if (name.starts_with('.') || name.find("..") != std::string_view::npos || name.size() < 4) {
    return false;
  }
  // No slash, percent sign or question mark gets through, so the name is a single path segment
  // with no query.
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!allowed) {
      return false;
    }
  }
  return address.ends_with(".apk") || address.ends_with(".exe") || address.ends_with(".zip");
}

// For "diredadi", "0.9.56" and "mac" the name is "MORVEL_diredadi_0.9.56.zip".
Result<std::string> expected_filename(std::string_view app, std::string_view version_text,
                                      std::string_view platform) {
  const Platform* kind = platform_of(platform);
  if (kind == nullptr) {
    return Error("Geen download voor dit apparaat");
  }
  // The app comes from a fixed list and the version holds only digits and dots, so neither can
  // bring a path separator into the name.
  if (!known_app(app) || !version(version_text).has_value()) {
    return Error("App-update niet herkend");
  }
  if (platform == "android") {
    return std::string(kAndroidFile);
  }
  return "MORVEL_" + std::string(app) + "_" + std::string(version_text) + "." +
         std::string(kind->extension);
}

bj::value returned_release(const bj::value& release, const std::filesystem::path& path) {
  bj::value copy = release;
  // A path may hold bytes that are no UTF-8; decoding and encoding them again gives valid JSON
  // text. An existing "path" is replaced.
  if (bj::object* object = copy.if_object(); object != nullptr) {
    (*object)["path"] = morvel_base::text::encode(morvel_base::text::decode(path.string()));
  }
  return copy;
}

}  // namespace morvel_network::updates
