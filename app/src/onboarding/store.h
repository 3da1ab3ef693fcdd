// What a joining device takes from the band: the leader's library as the online library holds
// it (`fresh_store`, over its own small HTTPS reader `get`), the device's fixed band profile
// (`existing_profile`), the fingerprint of its present online link (`cloud_fingerprint`), and
// the hand-off of an operation to the band-mixer app on this computer (`mix`). Blocking calls
// on the caller's thread; no state of their own.
//
//   const morvel_show_core::CheckedTransfer store = TRY(fresh_store(delivery));
//   const std::string before = TRY(cloud_fingerprint(data_dir));
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "cloud/src/config.h"
#include "core/src/domain.h"
#include "network/src/suite.h"

namespace morvel_setlist_app_lib::onboarding {

using morvel_base::Result;

inline constexpr std::size_t kMaxManifestBytes = 262'144;
inline constexpr std::size_t kMaxSnapshotBytes = 6'291'456;
inline constexpr std::size_t kMaxCloudFileBytes = 8'192;
inline constexpr std::size_t kMaxProfileMemberBytes = 4'096;
inline constexpr std::chrono::seconds kGetTimeout{20};
// The most a GET waits for its connection (within kGetTimeout or the caller's time-out).
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kMixWait{8};
inline constexpr std::string_view kCodeLabel = "morvel-cloud-1|";

// "morvel-cloud-1|" + the service origin + "|": the start of every device code of this app.
std::string code_prefix();

// One GET of the service origin's `path` with `token` as bearer, on a client of its own:
// https only, no redirects, no proxy, at most 10 s to connect and `timeout` in all, the body
// read only for a 2xx status and stopped at the first byte past `limit`. A headless test run
// reaches the stand-in the online library's clients reach.
struct ServiceReply {
  enum class Kind { NoClient, Unreachable, Answered, TooLarge, BrokenOff };
  Kind kind = Kind::NoClient;
  long status = 0;
  std::string body;
};
ServiceReply service_get(std::string_view path, std::string_view token,
                         std::chrono::milliseconds timeout, std::size_t limit);

// GET of "/api/bandapp/v1/" + `route` ("manifest", "pairing" or "snapshots/...") as JSON, at
// most `limit` bytes. "Onbekende bibliotheekroute", "Koppelen niet beschikbaar", "Koppelen
// heeft internet nodig; bestaande gegevens blijven staan", "De nieuwe online koppeling kon nog
// niet worden bevestigd. Bestaande gegevens blijven staan." (any status outside 2xx),
// "Bibliotheekoverdracht onderbroken", "Bibliotheekantwoord te groot", "Bibliotheekantwoord
// ongeldig".
Result<boost::json::value> get(std::string_view route, std::string_view token, std::size_t limit);

// The leader's current library from the online library, with the device code and the
// pairing's leader of `delivery`, checked as a store received from outside. The sentences
// of its steps and of get.
Result<morvel_show_core::CheckedTransfer> fresh_store(const boost::json::value& delivery);

// The stored fixed band profile; without one, the profile an applied member file stands for
// (stored then); nullopt when neither exists. suite::load's sentences, "Bestaande gebruiker
// niet leesbaar", "Bestaande gebruiker ongeldig", suite's save and validate sentences.
Result<std::optional<morvel_network::suite::Profile>> existing_profile(
    const std::filesystem::path& data_dir, std::string_view installation_id);

// The lowercase hex SHA-256 of the compact text of [origin, token] (null for an absent one).
std::string fingerprint(const std::optional<std::string>& origin,
                        const std::optional<std::string>& token);

// cloud.json as onboarding reads it: at most kMaxCloudFileBytes, read by the online library's
// own reader (object or array form); nullopt when the file does not exist.
struct CloudFile {
  enum class Problem { None, Unreadable, TooLarge, Invalid };
  Problem problem = Problem::None;
  std::optional<morvel_cloud::Config> config;
};
CloudFile read_cloud_file(const std::filesystem::path& data_dir);

// The fingerprint of the link in cloud.json; that of [null, null] without the file.
// "Koppelstatus niet leesbaar", "Koppelstatus te groot", "Koppelstatus ongeldig".
Result<std::string> cloud_fingerprint(const std::filesystem::path& data_dir);

// Sends `body` to the band-mixer app as "native-setlist-onboarding" once it answers on the
// companion link and its hand-off endpoint is up (tried every 100 ms for kMixWait), and
// answers its value or sentence. companion::ensure's sentences; "Sorvane is gestart maar nog
// niet gereed. Open Sorvane en probeer opnieuw; de Diredadi-koppeling blijft bewaard."
Result<boost::json::value> mix(const boost::json::value& body);

}  // namespace morvel_setlist_app_lib::onboarding
