// A test's child process as the leader of a process group of its own, so that whatever it
// starts in turn (a browser's helpers, a shell's programs) ends with it: `end` signals the
// leader (which may end its own children in order, as the app ends its web processes), gives
// it a grace period, then kills what is left of the group and reaps the leader.
//
//   const ChildGroup::Attributes in_group;
//   posix_spawn(&pid, path, &actions, in_group.get(), argv, environ);
//   ...
//   ChildGroup::end(pid, SIGTERM);
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace morvel_test_support::ChildGroup {

// posix_spawn attributes that make the child the leader of a new process group.
class Attributes {
 public:
  Attributes() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes_, 0);
  }
  ~Attributes() { ::posix_spawnattr_destroy(&attributes_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// For a forked child, before it execs: its own group, led by itself.
inline void lead_own_group() { ::setpgid(0, 0); }

// Sends `signal` (0: none) to `leader` and waits up to `grace` for it to end; then SIGKILL goes
// to every process still in the group it leads, and the leader is reaped. Answers the leader's
// wait status, nullopt when it could not be reaped.
inline std::optional<int> end(pid_t leader, int signal,
                              std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  if (leader <= 0) {
    return std::nullopt;
  }
  if (signal != 0) {
    ::kill(leader, signal);
  }
  // The leader is seen to end without being reaped, so its id still names the group when
  // the rest of the group is killed.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-leader, SIGKILL);  // What ignored the signal, and what outlived its leader.
  int status = 0;
  return ::waitpid(leader, &status, 0) == leader ? std::optional<int>(status) : std::nullopt;
}

}  // namespace morvel_test_support::ChildGroup
