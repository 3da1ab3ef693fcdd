// Support: this application's own diagnosis entry, the report of the maker's apps on this
// computer (with a band summary for the management role), its one-time upload to the
// maker's service, and the support actions of the page ("support_api") and of the sibling
// apps (the companion query hook), which also reach the peer link's diagnosis requests.
// Keeps no state; the management role is asked of the band-mixer app each time it matters.
//
//   const boost::json::value answer = TRY(support::dispatch(input));
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/app_runtime.h"
#include "base/src/result.h"

namespace morvel_setlist_app_lib::support {

// This application in the diagnosis report and in the update index.
inline constexpr std::string_view kAppWord = "diredadi";
// The platform word the update index knows this app under ("mac" on every build) and the
// platform the diagnosis reports, the one ⚙ → Apparaat shows.
inline constexpr std::string_view kUpdatePlatform = "mac";
inline constexpr std::string_view kPlatform = "linux";
// The answer of a support_api task that does not complete.
inline constexpr std::string_view kAborted = "Diagnose afgebroken";
// The service's endpoint of the upload, under the service origin.
inline constexpr std::string_view kUploadPath = "/api/bandapp/v1/assistant/diagnostics";
// The largest answer to an upload that is read.
inline constexpr std::size_t kMaxUploadAnswer = 65'536;

// One support action `input` ({"op", and "device", "request_id", "send" as the op needs}) of
// the built runtime: "Diredadi is nog niet gereed" before start-up built it. The member is
// taken first, so without a suite profile every input answers "Kies eerst je naam"; then
// "Ongeldige hulpvraag", "Onbekend diagnoseveld", "Onbekende diagnoseactie", "Toestel
// ontbreekt", "Verzoek ontbreekt", "Kies Sturen of Niet nu"; the answers and sentences of
// the peer link and of upload() pass on unchanged. Blocking (companion queries, the peer
// state, the upload); thread-safe.
Result<boost::json::value> dispatch(const boost::json::value& input);
// The same on `app`, for a runtime the caller holds.
Result<boost::json::value> dispatch(const AppRuntime& app, const boost::json::value& input);

// This application's app entry: version, the newest release of the last update check,
// platform kPlatform, the network facts, the "duvo" status ("gepauzeerd" in the idle pause, else
// "beschikbaar") and the peer and cloud status errors with the remembered failure lines as
// its logs. The peer or cloud status's sentence on failure. Thread-safe.
Result<boost::json::value> snapshot(const AppRuntime& app);

// The report of the three apps, with the band summary when `band_allowed` and the band-mixer
// app reports the management role. Sentences of the peer link, the suite profile and the
// report. Blocking; thread-safe.
Result<boost::json::value> report(const AppRuntime& app, bool band_allowed);

// Sends `diagnosis`, once, to the maker's service after checking it (its member must be this
// computer's: "Diagnose hoort bij een andere gebruiker"; band facts only for the management
// role), with the sync token as bearer: the service's JSON answer, or "Meld dit toestel eerst
// aan; diagnose is nog niet verstuurd", "Diagnoseclient kon niet starten", "Diagnose niet
// bevestigd; controleer de verbinding. Niets herhaald.", "Diagnose niet opgeslagen (HTTP
// <status>). Niets herhaald.", "Diagnose-uitkomst niet bevestigd", "Diagnose-antwoord te
// groot", "Diagnose-uitkomst niet herkend". No step is repeated. Blocking, up to 30 s.
Result<boost::json::value> upload(const AppRuntime& app, const boost::json::value& diagnosis);

// Whether the band-mixer app on this computer reports the management role ("beheer"); any
// failure to ask it counts as no. Blocking, one companion query.
bool mixer_reports_management_role();

// The member of this computer's suite profile: "Kies eerst je naam" without one, or the
// profile's sentence.
Result<std::string> member(const AppRuntime& app);

}  // namespace morvel_setlist_app_lib::support
