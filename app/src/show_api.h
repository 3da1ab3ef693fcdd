// The page's one command for every library, show and service action, and its router: the
// action path goes to the service that owns it, or to the show controller under its mutex,
// with the library's revision digest taken before and after to decide which syncs to ask
// for; state snapshots in the answer are replaced by the application state.
//
//   const boost::json::value answer = TRY(show_api(*app, "song/edit", body));
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/agenda_download.h"
#include "app/src/app_runtime.h"
#include "base/src/result.h"

namespace morvel_setlist_app_lib {

// Runs one page action. `body` is none when the page sent none or JSON null. "output/..." goes
// to the output service, "cloud/..." to the online library ("cloud/status" answered as the
// service gives it, the others with the application state; "agenda/refresh" asks its agenda
// before the linked feed), and "song/select" and "song/step" to its local song choice (both
// refused while this device follows a live leader, as "set/select" is); band actions,
// "song/delete" and "midi/settings" switch output off first. Paths of services this build does
// not run reach the controller, which answers "Onbekende diredadiactie"; a poisoned controller
// mutex answers "Herstart de diredadi-app". Thread-safe. Blocking (the
// controller's mutex, the agenda feed download): the command layer runs it on its blocking
// pool, never on the window shell's thread. "peer/create" and "peer/join" also rename the device
// after the name they were given, as "device/rename" does. "member-profile/lan" {"snapshot"}
// exchanges the member profile journal entry of this computer's suite profile member with the
// peer link (also while the app sleeps, under the activity guard). "companion/ensure" {"app"}
// wakes a sibling app of the maker ({"ready": true}), also while the app sleeps: "Ongeldige
// appkeuze", "Onbekende MORVEL-app", "Appstart afgebroken" or the start's own sentence (on
// this build a sibling that does not run cannot be started). Every sentence of the router
// (after the idle-pause check) is remembered for the diagnosis report.
Result<boost::json::value> show_api(const AppRuntime& app, std::string_view path,
                                    std::optional<boost::json::value> body);

// The application state: the controller's state snapshot with the status of the network,
// cloud, gateway and output services added where those services run ("gateway" is
// {"enabled": false} while no gateway runs). Takes the controller's mutex itself: never call
// it while holding that mutex.
Result<boost::json::value> app_state(const AppRuntime& app);

// `answer` with a "state" object, or a bare state snapshot, replaced by the application
// state; any other answer unchanged. A bare snapshot's "warning" is kept beside the
// application state.
Result<boost::json::value> decorate(const AppRuntime& app, boost::json::value answer);

// The action "agenda/refresh" with the feed download's settings given (show_api passes
// agenda_download::options_from_environment()): downloads the feed linked in the library
// without holding the controller, then imports it with the heads read before the download
// ("Agendafeed is intussen veranderd; probeer opnieuw" when the link moved meanwhile), asks
// both syncs and answers the decorated import answer. Every failure is one sentence without
// the feed's address and leaves the stored agenda as it was. Blocking.
Result<boost::json::value> refresh_agenda(const AppRuntime& app,
                                          const agenda_download::Options& options);

}  // namespace morvel_setlist_app_lib
