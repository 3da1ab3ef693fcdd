// A child process of a test whose output (standard output and error together) is read line
// by line: an independent implementation that speaks with or decodes what this side sends.
// The process gets SIGTERM and is reaped when this goes.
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
#include <vector>

extern char** environ;

namespace morvel_test_support {

class LineChild {
 public:
  // `argv[0]` is the program's path.
  explicit LineChild(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (argv.empty() || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
  }

  ~LineChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool started() const { return pid_ > 0 && out_ >= 0; }
  // All it printed so far, for failure messages.
  const std::string& printed() const { return printed_; }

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
  std::string pending_;
  std::string printed_;
};

}  // namespace morvel_test_support
