// A child process of a test whose output (standard output and error together) is read line
// by line: an independent implementation that speaks with or decodes what this side sends.
// The process leads a process group of its own; the group gets SIGTERM (then SIGKILL for what
// is left) and the process is reaped when this goes, unless end() did so before.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/child_group.h"

extern char** environ;

namespace morvel_test_support {

class LineChild {
 public:
  // `argv[0]` is the program's path. With `with_input` its standard input is a pipe that
  // write_line() fills (else it shares this process's).
  explicit LineChild(const std::vector<std::string>& argv, bool with_input = false) {
    int pipe_fds[2];
    if (argv.empty() || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      return;
    }
    int input_fds[2] = {-1, -1};
    if (with_input && ::pipe2(input_fds, O_CLOEXEC) != 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    if (with_input) {
      posix_spawn_file_actions_adddup2(&actions, input_fds[0], STDIN_FILENO);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const ChildGroup::Attributes in_group;
    if (::posix_spawn(&pid_, args[0], &actions, in_group.get(), args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
    if (with_input) {
      ::close(input_fds[0]);
      in_ = input_fds[1];
    }
  }

  ~LineChild() {
    if (in_ >= 0) {
      ::close(in_);
    }
    if (pid_ > 0) {
      ChildGroup::end(pid_, SIGTERM);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }

  // Sends `signal` to the child's group, waits until the child has ended (killing the group
  // after `grace`) and answers its wait status (as waitpid gives it); nullopt when none was
  // started or it could not be reaped. What it printed meanwhile is in printed().
  std::optional<int> end(int signal, std::chrono::milliseconds grace = std::chrono::seconds(30)) {
    if (pid_ <= 0) {
      return std::nullopt;
    }
    const std::optional<int> status = ChildGroup::end(pid_, signal, grace);
    pid_ = -1;
    while (line(1'000).has_value()) {
    }
    return status;
  }
  // All it printed so far, for failure messages.
  const std::string& printed() const { return printed_; }

  // Writes `text` and a line feed to the child's standard input; false when it is gone or
  // has no input pipe.
  bool write_line(std::string_view text) {
    if (in_ < 0) {
      return false;
    }
    std::string line(text);
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t wrote = ::write(in_, line.data() + sent, line.size() - sent);
      if (wrote <= 0) {
        return false;
      }
      sent += static_cast<std::size_t>(wrote);
    }
    return true;
  }

  // The next printed line without its trailing line feed, or nullopt when none came within
  // `timeout_ms` or the output ended.
  std::optional<std::string> line(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string result = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return result;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd waiting{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) != 1) {
        return std::nullopt;
      }
      std::array<char, 4'096> buffer{};
      const ssize_t got = ::read(out_, buffer.data(), buffer.size());
      if (got <= 0) {
        return std::nullopt;
      }
      pending_.append(buffer.data(), static_cast<std::size_t>(got));
      printed_.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string pending_;
  std::string printed_;
};

}  // namespace morvel_test_support
