// An X server of its own for a test that runs the real window shell (Xvfb, on a display it
// picks itself, in a process group of its own); it ends when this goes.
//
//   const VirtualDisplay display;
//   const ScopedEnv env("DISPLAY", display.name());
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "test_support/child_group.h"

extern char** environ;

namespace morvel_setlist_app_lib::testing_support {

class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 9);  // Not close-on-exec there.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::array<char*, 9> argv = {const_cast<char*>("Xvfb"),
                                 const_cast<char*>("-displayfd"),
                                 const_cast<char*>("9"),
                                 const_cast<char*>("-screen"),
                                 const_cast<char*>("0"),
                                 const_cast<char*>("640x480x24"),
                                 const_cast<char*>("-nolisten"),
                                 const_cast<char*>("tcp"),
                                 nullptr};
    const morvel_test_support::ChildGroup::Attributes in_group;
    if (::posix_spawnp(&pid_, "Xvfb", &actions, in_group.get(), argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Xvfb writes the display's number once it accepts clients.
    std::string number;
    pollfd waiting{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&waiting, 1, 20'000) == 1) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') {
        break;
      }
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) {
      name_ = ":" + number;
    }
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      morvel_test_support::ChildGroup::end(pid_, SIGTERM);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":<number>", or empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace morvel_setlist_app_lib::testing_support
