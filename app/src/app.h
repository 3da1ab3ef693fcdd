// Start-up of the application: the single-instance gate, the window shell with its four
// hooks (page load, setup, window events, commands), the data directory, the one-time
// construction of the services (`runtime`), and the window and run events: close hides,
// reopen shows or rebuilds "main", an exit request without a code is refused, and a quit
// request of the system (SIGTERM, SIGINT) stops the services in order before the loop ends
// (quit.h). Holds the process-wide runtime and the handle of the running window shell, each
// set once; the runtime is released when the loop has ended, before `run` returns.
//
//   int main() { morvel_setlist_app_lib::run(); }
#pragma once

#include <filesystem>
#include <memory>

#include "app/src/app_runtime.h"
#include "base/src/result.h"

namespace morvel_setlist_app_lib {

// The whole start, on the main thread: returns when the window shell's event loop ends (after
// SIGTERM or SIGINT, once the services have stopped), or at once when another instance
// answered or the single-instance gate refused (its sentence and a line break on standard
// error). Ends the process with exit code 101 when the application context cannot be prepared
// or the window shell cannot be built (then "Diredadi-app kon niet starten: " and the shell's
// sentence on standard error), and with quit::kForcedExit when the services do not stop in
// time or a second signal comes while they stop.
void run();

// The application's services, built once per process in their fixed order from `data_dir`
// (this build: the show controller from "library.json" behind its mutex, then the companion
// server, which writes "companion.json" there and answers wake, open and query requests of
// the maker's other apps and of a second start of this one). A later call
// returns the first call's runtime, whatever its `data_dir`. Refuses with "Appstart bezet"
// once a builder failed abnormally, and with the sentence of a service that cannot be built;
// nothing is kept then, and a later call starts again. Thread-safe; callers run one at a
// time.
Result<std::shared_ptr<AppRuntime>> runtime(const std::filesystem::path& data_dir);

// The runtime once `runtime` has built it, else null (also once the shell's loop has ended).
// Thread-safe.
std::shared_ptr<AppRuntime> built_runtime();

// The data directory the setup hook chooses: MORVEL_SHOW_DATA when it is set (with any
// value), else the platform's application-data folder of this app. That folder must be
// resolvable in either case; when it is not, this fails with its sentence. Thread-safe.
Result<std::filesystem::path> data_directory();

// Brings the window "main" to the front: not skipped in the task bar, shown, unminimized,
// focused. Refuses with "Appvenster wordt nog gestart" before setup, "Appvenster nog niet
// gereed" without a window "main", "Appvenster kon niet openen" when the shell does not do
// it in time. Thread-safe: waits for the shell's thread to do it (called on that thread, it
// answers at once and the window follows at the shell's next turn).
Result<void> show_existing();

// A reopen of the running application (the user activates it again): shows "main", or
// builds it again when it is gone, and lets the GUI test hook record the window. Posted to
// the shell's thread; does nothing before setup. Thread-safe.
void reopen();

}  // namespace morvel_setlist_app_lib
