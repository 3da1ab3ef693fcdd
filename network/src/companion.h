// The companion link between the maker's desktop apps on one computer: which apps there are,
// where each keeps its data, whether this launch is a hidden one, and the single-instance
// gate each desktop app passes before it builds anything, and `ensure`, which makes a sibling
// app answer, starting it hidden when needed. Owns the lock file descriptor of the running
// instance (through `Instance`) and one start gate per app (GATES in the .cpp).
//
//   std::optional<Instance> instance = TRY(desktop_entry(App::setlist));
//   if (!instance) { return; }  // Another instance answered: end without starting anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/file_parts.h"
#include "base/src/result.h"

namespace morvel_network::companion {

using morvel_base::Result;

// The maker's desktop applications.
enum class App { setlist, sorvane, recorder };

// The name in files and messages: "setlist", "sorvane", "recorder".
std::string_view wire_name(App app);
// The name in messages to the user: "Diredadi", "Sorvane", "Recorder".
std::string_view display_name(App app);
// Reads an App from its wire name in a JSON string, or from the single-member object form
// with a null value ({"setlist": null}). Refuses every other value with a neutral sentence.
Result<App> read_app(const boost::json::value& json);

// The reverse-domain prefix of the maker's application identifiers; an app's data folder is
// this prefix directly followed by its wire name ("nl.morvel.setlist").
inline constexpr std::string_view kIdentifierPrefix = "nl.morvel.";

// The data directory of `app`: the value of its environment override (MORVEL_SHOW_DATA,
// SORVANE_NATIVE_DATA, MORVEL_RECORDER_DATA) when that variable is present, with any value
// and also when empty, unchanged; otherwise the platform's application-data directory of
// kIdentifierPrefix + wire name (base/src/data_folder.h). Thread-safe.
Result<std::filesystem::path> app_dir(App app);

// Whether this launch was started hidden: MORVEL_BACKGROUND holds exactly "1", or one of the
// process's command-line arguments (the program name included) is exactly
// "--morvel-background". Thread-safe.
bool background();

// The held single-instance lock: the open lock file "companion-instance.lock" with an
// exclusive advisory lock on it. Move-only; dropping it closes the file and frees the lock
// (a crashed process frees it with its files). The descriptor is closed on exec, so programs
// this process starts never keep the lock alive.
class Instance {
 public:
  Instance(Instance&& other) noexcept = default;
  Instance& operator=(Instance&& other) noexcept = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

 private:
  friend Result<std::optional<Instance>> desktop_entry(App app);
  explicit Instance(morvel_base::files::Descriptor file) : file_(std::move(file)) {}

  morvel_base::files::Descriptor file_;  // The lock file; none once moved from.
};

// The start-up gate of a desktop app. Creates the app's data directory (app_dir) and opens
// "companion-instance.lock" there (created when missing, never truncated or written), then,
// until 12 s have passed (base's monotonic clock), every 100 ms: asks a running instance to open
// its window (only to wake it when background() is true) and, if none answered, tries the
// lock without waiting. Answers the held lock (this process is the instance; keep it for the
// life of the process), nullopt (a running instance answered: end without starting), or one
// of the sentences "Lokale appopslag niet beschikbaar", "Appopslag ontbreekt", "Appstart
// vergrendeld; controleer je appopslag", "De app wordt al gestart of reageert niet; er is
// geen tweede instantie geopend" (lock held for 12 s and nobody answered), "De
// appvergrendeling is niet beschikbaar; geen tweede instantie gestart". Blocks for up to
// about 12 s; call it once, on the main thread, before the app starts threads.
Result<std::optional<Instance>> desktop_entry(App app);

// Makes `app` answer on the companion link: wakes it when it runs; otherwise, unless a start
// of it failed less than 3 s ago (display name + " kon nog niet starten; probeer over enkele
// seconden opnieuw"), starts the installed app hidden and asks it to wake every 100 ms for up
// to 10 s. Calls for one app run one after the other (its gate); a poisoned gate answers
// "Appstart bezet". A failed start answers "MORVEL " + display name + ": " + the reason: in a
// test set-up (MORVEL_SHOW_DATA, SORVANE_NATIVE_DATA, MORVEL_RECORDER_DATA or
// MORVEL_DUVO_DEV_ORIGIN present) "Testomgeving: gebruik een eigen appstart-fixture; er wordt
// geen geïnstalleerde app gestart", and further "Appinstallatie ontbreekt", the bundle name +
// " is niet geïnstalleerd op deze Mac", "App kon niet starten", "de achtergrondfunctie is niet
// gereed. Open of update de app en controleer de koppeling". Blocks for up to about 11 s plus
// the launch. Thread-safe.
Result<void> ensure(App app);

namespace detail {
// The installed copy of `app`: the folder "MORVEL " + display name + ".app" under
// $HOME/Applications, else under /Applications. Refuses with "Appinstallatie ontbreekt"
// without HOME and with "<bundle name> is niet geïnstalleerd op deze Mac" when neither
// exists. Thread-safe.
Result<std::filesystem::path> installed_bundle(App app);

// The process's command-line arguments, the program name first, as the system keeps them.
// Empty when they cannot be read.
std::vector<std::string> command_line();
}  // namespace detail

}  // namespace morvel_network::companion
