// Updates of the maker's apps: the check of the update server's index (strictly read, one
// release chosen per app and platform, cached per app, platform and running version for the
// life of the process, never on disk) and the confirmed download of that release into a
// folder the caller names, checked for size and SHA-256 while it streams, with the receipts
// file of the downloads it stored. Owns the process-wide result cache and, during a download,
// one temporary file in the download folder.
//
//   const boost::json::value state = TRY(updates::check("diredadi", "mac", "0.9.56", true));
//   const boost::json::value stored =
//       TRY(updates::download("diredadi", "mac", "0.9.56", release, folder, true));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/src/result.h"

namespace morvel_network::updates {

using morvel_base::Result;

// The update server: a setting of its own, whose value is the service origin's (the page's
// release check looks under its "/downloads/" too). A headless test run reaches it through
// the service's test transport (network/src/test_transport.h).
inline constexpr std::string_view kOrigin = "https://app.morvel.nl";
inline constexpr std::string_view kIndexPath = "/downloads/updates.json";
inline constexpr std::string_view kDownloadsPath = "/downloads/";
inline constexpr std::string_view kFallbackPath = "/apps/downloads/";

inline constexpr std::size_t kMaxIndexBytes = 65'536;  // One byte more is refused.
inline constexpr std::size_t kMaxReleases = 20;
inline constexpr std::uint64_t kMaxDownloadBytes = 209'715'200;  // 200 MiB.
// How long a cached answer is reused by an unforced check.
inline constexpr std::chrono::seconds kFailureLifetime{600};
inline constexpr std::chrono::seconds kResultLifetime{21'600};

// The names in a download folder.
inline constexpr std::string_view kReceiptsFile = ".morvel-update-receipts.json";
inline constexpr std::string_view kPartPrefix = ".morvel-update-";
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kAndroidFolderPrefix = "update-";
inline constexpr std::string_view kAndroidFile = "update.apk";
// A stored desktop download older than this that still matches its receipt is removed after
// the next successful transfer.
inline constexpr std::chrono::seconds kKeepDownloads{2'592'000};  // 30 days.

// A version "major.minor.patch"; compared part by part, major first.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// --- The check ---

// Whether a newer build of `app` ("diredadi", "recorder", "sorvane" or "brug") for `platform`
// ("windows", "android" or "mac") than `current` is published: {"status": "available" |
// "current", "current", "release", "fallback"} or {"status": "unsupported", "current",
// "message", "fallback"}, or one Dutch sentence. Unless `force`, an answer of this app,
// platform and version younger than its lifetime (a result kResultLifetime, a sentence
// kFailureLifetime, on the monotonic clock of base/src/clock.h) comes from the cache without
// a request. Every fetched answer, sentences included, replaces the cached one. The request:
// GET of the index over https only, no redirect, 5 s in all, "Accept: application/json",
// through the gateway's proxy when one runs (direct-only unless `force`), at most
// kMaxIndexBytes read. The cache lock is never held during the request; a poisoned one is
// passed by. Blocking; thread-safe.
Result<boost::json::value> check(std::string_view app, std::string_view platform,
                                 std::string_view current, bool force);

// The "version" of the release cached for this app, platform and running version ("current"
// answers included), whatever its age; nothing for no entry, a sentence or "unsupported".
// Never fetches and never waits: a cache lock held elsewhere or poisoned answers nothing.
// Thread-safe.
std::optional<std::string> cached_latest(std::string_view app, std::string_view platform,
                                         std::string_view current);

// The choice of check() from a parsed index: the app word and `current` first, then the
// index's "schema" (the integer 1) and "releases" (an array of at most kMaxReleases), then the
// one release of this app and platform, validated member by member. Pure; thread-safe.
Result<boost::json::value> select(const boost::json::value& index, std::string_view app,
                                  std::string_view platform, std::string_view current);

// The three parts of `text`, or nothing: exactly three non-empty parts of ASCII digits, each
// within 64 bits; nothing trimmed. Thread-safe.
std::optional<Version> version(std::string_view text);

// Whether `address` is kOrigin + kDownloadsPath followed by a file name of at least 4 ASCII
// letters, digits, ".", "-" and "_" that starts with no "." and holds no "..", the address
// ending in ".apk", ".exe" or ".zip". Thread-safe.
bool safe_download(std::string_view address);

// The name a release is stored under: "update.apk" on "android", else "MORVEL_" + app + "_" +
// version + "." + the platform's extension. "Geen download voor dit apparaat" for an unknown
// platform, "App-update niet herkend" for an unknown app or an invalid version. Thread-safe.
Result<std::string> expected_filename(std::string_view app, std::string_view version,
                                      std::string_view platform);

// A copy of `release` with "path" set to `path` (bytes that are no UTF-8 as U+FFFD) when it
// is an object; any other value unchanged. Thread-safe.
boost::json::value returned_release(const boost::json::value& release,
                                    const std::filesystem::path& path);

// --- The download ---

// Stores the release the user confirmed in `root`: refuses without `confirmed`, checks the
// index again (forced), requires its release to equal `confirmed_release` as JSON values
// (1000 is not 1000.0), then streams the file into a fresh ".morvel-update-<uuid>.part" in
// `root` (64 KiB blocks, each hashed as it is written; the announced length, the release's
// size and kMaxDownloadBytes tested while streaming), flushes it, renames it into place and
// records its receipt. Answers {"path", "size", "version", "release", "alreadyDownloaded"}
// or one Dutch sentence; a failed transfer leaves no temporary file, and a file of the name
// that does not verify is never overwritten. One download per root at a time in this
// process: a second call for the same root waits for the first. Blocking; thread-safe.
Result<boost::json::value> download(std::string_view app, std::string_view platform,
                                    std::string_view current,
                                    const boost::json::value& confirmed_release,
                                    const std::filesystem::path& root, bool confirmed);

// Whether the regular file at `path` (a named pipe or a device never counts, and is never
// waited on) can be read and has exactly `object`'s "size" in bytes (0 when
// absent or no integer) and a SHA-256 equal to its "sha256" text (empty when absent) in any
// letter case. Reads the file once. Thread-safe.
bool verified(const std::filesystem::path& path, const boost::json::value& object);

// `root` + "update-" + a fresh UUID on "android", else `root` itself. Thread-safe.
std::filesystem::path download_folder(const std::filesystem::path& root, std::string_view platform);

// Whether `name` is "MORVEL_" + app + "_" ... ending in ".exe" or ".zip", with no "/" or "\".
bool managed_name(std::string_view app, std::string_view name);

// The receipts of `app`'s downloads in `root`, in file order: copies of the entries of the
// receipts file with a managed "name", a "size" from 1 to kMaxDownloadBytes and a "sha256" of
// 64 hexadecimal digits. Empty when the file is missing, unreadable, no JSON or not of schema
// 1. Thread-safe.
std::vector<boost::json::object> receipt_entries(const std::filesystem::path& root,
                                                 std::string_view app);

// Replaces the receipts file of `root` with {"files": entries, "schema": 1} as compact JSON,
// keys in ascending order, through an atomic write: a crash leaves the old file or the new
// one. "Downloadbewijs kon niet worden opgeslagen" or "Downloadbewijs kon niet worden
// gemaakt". Thread-safe, but one writer per root at a time (download's lock).
Result<void> save_receipt(const std::filesystem::path& root,
                          const std::vector<boost::json::object>& entries);

// Replaces any receipt of the file at `path` with {"name", "size", "sha256", "version"} of
// `release`. "Updatebestandsnaam ongeldig", "Updatebestand buiten de beheerde downloadmap" or
// save_receipt's sentence.
Result<void> record_owned_download(const std::filesystem::path& root, std::string_view app,
                                   const std::filesystem::path& path,
                                   const boost::json::value& release);

// Removes the receipted downloads of `app` in `root` last modified more than kKeepDownloads
// ago that still match their receipt, with their receipts. Never fails.
void prune_old_desktop(std::string_view app, const std::filesystem::path& root);

// Keeps the newest two Android download folders of `root` besides `current_folder` and
// empties and removes the older ones; only folders named "update-" + a UUID that hold exactly
// one regular file "update.apk" are ever touched. Never fails.
void prune_android_cache(const std::filesystem::path& root,
                         const std::filesystem::path& current_folder);

}  // namespace morvel_network::updates
