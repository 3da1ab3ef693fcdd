// The window shell on GTK 3 and WebKitGTK 4.1: native windows that show the embedded page,
// the page's files served from memory under the application's own URI scheme with the
// page's content security policy, the command bridge (bridge.h) over a script message
// handler with answers handed back on the shell's thread, and the window and run events.
// Everything here runs on the main thread ("the shell's thread"), except `Handle`.
//
//   Shell::Hooks hooks{...};
//   std::unique_ptr<Shell> shell = TRY(Shell::build(std::move(context), std::move(hooks)));
//   return shell->run(on_run_event);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/assets.h"
#include "app/src/bridge.h"
#include "app/src/page_recovery.h"
#include "base/src/result.h"

namespace morvel_setlist_app_lib::window_shell {

using morvel_base::Result;

struct WindowConfig {
  std::string label;  // "main".
  std::string title;
  std::string page;  // The asset the window opens, "index.html".
  int width = 0;     // Logical pixels.
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The application configuration, fixed at build time.
struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // Reverse-domain; names the webview's own data folder.
  std::string scheme;      // The URI scheme of the page's files: scheme://host/path.
  std::string host;
  std::string content_security_policy;  // Sent with every file of the page.
  std::vector<WindowConfig> windows;    // Created hidden at start, in this order.
  // Web addresses that a link of the page opening a new window (target "_blank") hands to
  // the desktop's "open" tool, each matched exactly; every other such link does nothing.
  std::vector<std::string> browser_pages;
};

// What the shell is built from: the configuration and the page's files.
struct Context {
  Config config;
  assets::Assets assets;
};

enum class PageLoad { Started, Finished };

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Destroyed };
  Kind kind;
  bool prevent_close = false;  // CloseRequested only: set by the handler to keep the window.
};

struct RunEvent {
  // QuitRequested: the system asked the process to end (SIGTERM, or SIGINT from a terminal),
  // seen on the shell's thread, never inside the signal handler. Both signals stay caught
  // while the shell lives, so each further one comes as another QuitRequested.
  enum class Kind { ExitRequested, Reopen, QuitRequested };
  Kind kind;
  std::optional<int> exit_code;  // ExitRequested: the code asked for, or none.
  bool prevent_exit = false;     // ExitRequested only: set by the handler to keep running.
};

class Shell;
struct NativeCallbacks;  // The GTK signal handlers, in window_shell.cpp.

// One native window with its webview, which shows the app's own pages only and no menu of
// the engine on a right click. When the engine's process that draws the page ends, the page
// is loaded again at once (page_recovery.h). Owned by the Shell; destroyed with its native
// window. Only on the shell's thread.
class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }

  void show();
  void hide();
  void unminimize();
  void focus();
  void set_skip_taskbar(bool skip);
  // Asks the window to close as if the user had: the window-event handler decides.
  void request_close();
  bool visible() const;
  bool focused() const;
  // Runs `script` in the page's own world; its result and failure are ignored.
  void evaluate(std::string_view script);

 private:
  friend class Shell;
  friend struct NativeCallbacks;
  struct Native;
  Window(Shell& shell, std::string label, std::string page);
  // Loads the page again after its process ended, or shows that it gave up.
  void recover(int in_row);

  Shell& shell_;  // Owns this window.
  const std::string label_;
  const std::string page_;  // The asset the window opens.
  page_recovery::CrashCount crashes_;
  std::unique_ptr<Native> native_;
};

// Thread-safe: hands work to the shell's thread. Stays valid after the shell is gone; work
// posted then is dropped.
class Handle {
 public:
  // Runs `task` on the shell's thread while the shell lives; returns at once. Tasks run in
  // the order in which they were posted.
  void post(std::function<void(Shell&)> task) const;
  // Whether the caller runs on the shell's thread.
  bool on_shell_thread() const;

 private:
  friend class Shell;
  struct Target {
    Shell* shell = nullptr;  // Read and cleared on the shell's thread only.
  };
  explicit Handle(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  std::shared_ptr<Target> target_;
};

using PageLoadHook = std::function<void(Window&, PageLoad)>;
using SetupHook = std::function<Result<void>(Shell&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(Shell&, RunEvent&)>;

class Shell {
 public:
  struct Hooks {
    PageLoadHook page_load;
    SetupHook setup;
    WindowEventHandler window_event;
    bridge::CommandHandler commands;
  };

  // Starts GTK, catches SIGTERM and SIGINT for the run-event handler (a signal that comes
  // before run() waits for it), registers the page's URI scheme and the webview's settings,
  // creates the configured windows hidden (each starts loading its page) and runs the setup
  // hook once.
  // Refuses, with the shell's sentence, when there is no display to open windows on; a
  // failing setup hook fails the build with its sentence. Call once per process, on the
  // thread that will run the shell.
  static Result<std::unique_ptr<Shell>> build(Context context, Hooks hooks);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the event loop until an exit request is let through; answers its exit code.
  int run(RunEventHandler on_run_event);

  const Config& config() const { return config_; }
  // The live window with `label`, or null.
  Window* window(std::string_view label);
  // Creates a window hidden and starts loading its page. Refuses a label that is taken.
  Result<Window*> create_window(const WindowConfig& config);
  // An exit request: the run-event handler may prevent it; else the loop ends with `code`
  // (0 when none).
  void request_exit(std::optional<int> code);
  // A reopen (the user activates the application while it runs): the run-event handler's.
  void reopen();
  // A request of the system to end the process: the run-event handler's; none yet, it waits
  // for run().
  void quit_requested();
  Handle handle() const { return Handle(target_); }

 private:
  friend struct NativeCallbacks;
  friend class Window;
  Shell(Context context, Hooks hooks);
  void window_event(Window& window, WindowEvent& event);
  void window_destroyed(Window& window);
  void page_load(Window& window, PageLoad event);
  void page_process_ended(Window& window);
  void page_message(Window& window, std::string_view message);
  std::string origin() const;  // "morvel://app"
  bool is_own_page(std::string_view uri) const;
  bool opens_in_browser(std::string_view uri) const;

  const Config config_;
  const assets::Assets assets_;
  const Hooks hooks_;
  RunEventHandler on_run_event_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::shared_ptr<Handle::Target> target_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace morvel_setlist_app_lib::window_shell
