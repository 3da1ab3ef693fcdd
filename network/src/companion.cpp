#include "network/src/companion.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/json.hpp>

#include "base/src/clock.h"
#include "base/src/data_folder.h"
#include "base/src/file_parts.h"
#include "base/src/files.h"
#include "base/src/guarded.h"
#include "network/src/companion_endpoint.h"
#include "network/src/companion_link.h"

namespace morvel_network::companion {
namespace {

using morvel_base::Error;

constexpr std::string_view kLockFileName = "companion-instance.lock";
constexpr std::chrono::seconds kEntryPatience{12};
constexpr std::chrono::milliseconds kEntryRetry{100};
// /proc/self/cmdline of any sane launch is far below this.
constexpr std::size_t kMaxCommandLine = 1024 * 1024;

constexpr std::string_view kStorageMissing = "Appopslag ontbreekt";
constexpr std::string_view kLockUnopenable = "Appstart vergrendeld; controleer je appopslag";
constexpr std::string_view kStillStarting =
    "De app wordt al gestart of reageert niet; er is geen tweede instantie geopend";
constexpr std::string_view kLockUnavailable =
    "De appvergrendeling is niet beschikbaar; geen tweede instantie gestart";

constexpr App kApps[] = {App::setlist, App::sorvane, App::recorder};

// The environment variable whose presence overrides an app's data directory.
const char* data_override(App app) {
  switch (app) {
    case App::setlist:
      return "MORVEL_SHOW_DATA";
    case App::sorvane:
      return "SORVANE_NATIVE_DATA";
    case App::recorder:
      return "MORVEL_RECORDER_DATA";
  }
  return "MORVEL_SHOW_DATA";
}

// Asks a running instance of `app` to open its window (`open`) or only to wake, and answers
// whether it said it is ready. Why it did not (no endpoint file yet, a stale one, a refusal)
// never matters to the caller: it only tries the next step.
bool reach(App app, bool open) {
  const Result<Endpoint> target = endpoint(app);
  return target.has_value() && contact(app, *target, open).has_value();
}

// --- The start gates of ensure ---

using Clock = std::chrono::steady_clock;
// The time of the last failed start of an app, none after a success.
using Gate = morvel_base::guarded::Guarded<std::optional<Clock::time_point>>;

constexpr std::string_view kStartBusy = "Appstart bezet";
constexpr std::chrono::seconds kStartCoolDown{3};
constexpr std::chrono::seconds kStartPatience{10};
constexpr std::chrono::milliseconds kStartRetry{100};

// One gate per app, in the order of App: starts of one app never overlap, and a failed start
// is not tried again within kStartCoolDown.
Gate GATES[] = {Gate(std::string(kStartBusy), std::nullopt),
                Gate(std::string(kStartBusy), std::nullopt),
                Gate(std::string(kStartBusy), std::nullopt)};

Gate& gate(App app) { return GATES[static_cast<std::size_t>(app)]; }

bool test_set_up() {
  for (const char* name : {"MORVEL_SHOW_DATA", "SORVANE_NATIVE_DATA", "MORVEL_RECORDER_DATA",
                           "MORVEL_DUVO_DEV_ORIGIN"}) {
    if (std::getenv(name) != nullptr) {
      return true;
    }
  }
  return false;
}

std::string bundle_name(App app) { return "MORVEL " + std::string(display_name(app)) + ".app"; }

// Starts the installed app at `bundle` hidden, passing it "--morvel-background", and waits
// for the launcher to finish. The one place that knows how the platform launches an app.
Result<void> launch_hidden(const std::filesystem::path& bundle) {
#if defined(__APPLE__)
  extern char** environ;
  const std::string path = bundle.string();
  const char* arguments[] = {"/usr/bin/open",       "-g",   "-j", path.c_str(), "--args",
                             "--morvel-background", nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, arguments[0], nullptr, nullptr, const_cast<char* const*>(arguments),
                    environ) != 0) {
    return Error("App kon niet starten");
  }
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error("App kon niet starten");
  }
  return {};
#else
  // The maker's sibling apps exist as macOS bundles only; nothing here can start one hidden.
  static_cast<void>(bundle);
  return Error("App kon niet starten");
#endif
}

// Steps of a start: find and launch the app, then wait for it to answer.
Result<void> start_and_wait(App app) {
  if (test_set_up()) {
    return Error(
        "Testomgeving: gebruik een eigen appstart-fixture; er wordt geen geïnstalleerde app "
        "gestart");
  }
  const std::filesystem::path bundle = TRY(detail::installed_bundle(app));
  TRY(launch_hidden(bundle));
  const auto deadline = morvel_base::clock::monotonic_now() + kStartPatience;
  while (true) {
    if (reach(app, false)) {
      return {};
    }
    if (morvel_base::clock::monotonic_now() >= deadline) {
      return Error(
          "de achtergrondfunctie is niet gereed. Open of update de app en controleer de "
          "koppeling");
    }
    std::this_thread::sleep_for(kStartRetry);
  }
}

enum class LockAttempt { Taken, HeldElsewhere, Failed };

LockAttempt try_lock(int fd) {
  int status;
  do {
    status = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  if (status == 0) {
    return LockAttempt::Taken;
  }
  return errno == EWOULDBLOCK ? LockAttempt::HeldElsewhere : LockAttempt::Failed;
}

}  // namespace

std::string_view wire_name(App app) {
  switch (app) {
    case App::setlist:
      return "setlist";
    case App::sorvane:
      return "sorvane";
    case App::recorder:
      return "recorder";
  }
  return "setlist";
}

std::string_view display_name(App app) {
  switch (app) {
    case App::setlist:
      return "Diredadi";
    case App::sorvane:
      return "Sorvane";
    case App::recorder:
      return "Recorder";
  }
  return "Diredadi";
}

Result<App> read_app(const boost::json::value& json) {
  std::string_view name;
  if (const boost::json::string* text = json.if_string()) {
    name = *text;
  } else if (const boost::json::object* object = json.if_object();
             object != nullptr && object->size() == 1 && object->begin()->value().is_null()) {
    name = object->begin()->key();
  } else {
    return Error("Onbekende app");
  }
  for (const App app : kApps) {
    if (wire_name(app) == name) {
      return app;
    }
  }
  return Error("Onbekende app");
}

Result<std::filesystem::path> app_dir(App app) {
  if (const char* value = std::getenv(data_override(app)); value != nullptr) {
    return std::filesystem::path(value);
  }
  return morvel_base::data_folder::platform_data_dir(std::string(kIdentifierPrefix) +
                                                     std::string(wire_name(app)));
}

bool background() {
  if (const char* value = std::getenv("MORVEL_BACKGROUND");
      value != nullptr && std::string_view(value) == "1") {
    return true;
  }
  for (const std::string& argument : detail::command_line()) {
    if (argument == "--morvel-background") {
      return true;
    }
  }
  return false;
}

Result<std::optional<Instance>> desktop_entry(App app) {
  const std::filesystem::path folder = TRY(app_dir(app));
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) {
    return Error(kStorageMissing);
  }
  // Never truncated and never written: the lock is the file's only use.
  const std::string lock_path = (folder / kLockFileName).string();
  morvel_base::files::Descriptor opened =
      morvel_base::files::open_file(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (!opened.valid()) {
    return Error(kLockUnopenable);
  }
  const int fd = opened.get();
  Instance file(std::move(opened));  // Closes the file on every way out that does not hand it over.

  const bool open_window = !background();
  const auto deadline = morvel_base::clock::monotonic_now() + kEntryPatience;
  while (true) {
    if (reach(app, open_window)) {
      return std::optional<Instance>();
    }
    switch (try_lock(fd)) {
      case LockAttempt::Taken:
        return std::optional<Instance>(std::move(file));
      case LockAttempt::Failed:
        return Error(kLockUnavailable);
      case LockAttempt::HeldElsewhere:
        break;
    }
    if (morvel_base::clock::monotonic_now() >= deadline) {
      return Error(kStillStarting);
    }
    std::this_thread::sleep_for(kEntryRetry);
  }
}

Result<void> ensure(App app) {
  auto last_failure = TRY(gate(app).lock());  // Held until the end: no other lock is taken.
  if (reach(app, false)) {
    *last_failure = std::nullopt;
    return {};
  }
  if (last_failure->has_value() &&
      morvel_base::clock::monotonic_now() - **last_failure < kStartCoolDown) {
    return Error(std::string(display_name(app)) +
                 " kon nog niet starten; probeer over enkele seconden opnieuw");
  }
  if (reach(app, false)) {
    *last_failure = std::nullopt;
    return {};
  }
  const Result<void> started = start_and_wait(app);
  if (!started.has_value()) {
    *last_failure = morvel_base::clock::monotonic_now();
    return Error("MORVEL " + std::string(display_name(app)) + ": " + started.error());
  }
  *last_failure = std::nullopt;
  return {};
}

namespace detail {

Result<std::filesystem::path> installed_bundle(App app) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return Error("Appinstallatie ontbreekt");
  }
  const std::string name = bundle_name(app);
  for (const std::filesystem::path& folder :
       {std::filesystem::path(home) / "Applications", std::filesystem::path("/Applications")}) {
    std::error_code error;
    if (std::filesystem::is_directory(folder / name, error)) {
      return folder / name;
    }
  }
  return Error(name + " is niet geïnstalleerd op deze Mac");
}

std::vector<std::string> command_line() {
  const Result<std::string> text =
      morvel_base::files::read_file("/proc/self/cmdline", kMaxCommandLine);
  std::vector<std::string> arguments;
  if (!text.has_value()) {
    return arguments;
  }
  // Each argument ends in a NUL byte.
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) {
      end = text->size();
    }
    arguments.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace detail

}  // namespace morvel_network::companion
