#include "app/src/system_open.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>

#include <glib.h>

#include "base/src/files.h"

extern char** environ;

namespace morvel_setlist_app_lib::system_open {
namespace {

using morvel_base::Error;

// Frees a posix_spawnattr_t on every way out.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) {
      ::posix_spawnattr_destroy(&attributes_);
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // The tool starts with no blocked signals and default handlers, whatever this process
  // set up for its own threads.
  bool prepare() {
    if (!ok_) {
      return false;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    return ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
           ::posix_spawnattr_setflags(&attributes_,
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

}  // namespace

morvel_base::Result<void> open(std::string_view target) {
  std::string tool(kOpenTool);
  std::string argument(target);
  char* arguments[] = {tool.data(), argument.data(), nullptr};
  SpawnAttributes attributes;
  if (!attributes.prepare()) {
    return Error(morvel_base::files::os_error_text(ENOMEM));
  }
  pid_t child = 0;
  const int status =
      ::posix_spawnp(&child, tool.c_str(), nullptr, attributes.get(), arguments, environ);
  if (status != 0) {
    return Error(morvel_base::files::os_error_text(status));
  }
  // Not waited for: the shell's main loop collects its exit status whenever it comes.
  g_child_watch_add(
      child, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
  return {};
}

}  // namespace morvel_setlist_app_lib::system_open
