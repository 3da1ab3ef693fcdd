// `openssl s_server -WWW` as another server in the HTTPS clients' interop tests: the files of
// a folder served on a free port of 127.0.0.1 with the stand-in's certificate and key. Owns the
// child process; ends it when it goes. Tests only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "test_support/child_group.h"

namespace morvel_setlist_app_lib::testing_support {

// `openssl s_server -WWW` serving the files of `folder` on a free port of 127.0.0.1 with the
// stand-in's certificate and key (the PEM file `identity`): HTTP/1.0 answers without
// Content-Length, closed after the body.
class WwwServer {
 public:
  WwwServer(const std::filesystem::path& folder, const std::filesystem::path& identity) {
    int out[2];
    if (::pipe(out) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      morvel_test_support::ChildGroup::lead_own_group();
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      if (::chdir(folder.c_str()) == 0) {
        ::execlp("openssl", "openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0", "-cert",
                 identity.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];  // Kept open: the server's later lines must not meet a closed pipe.
    read_port(out_);
  }
  ~WwwServer() {
    if (pid_ > 0) {
      morvel_test_support::ChildGroup::end(pid_, SIGTERM);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  WwwServer(const WwwServer&) = delete;
  WwwServer& operator=(const WwwServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // The port of its "ACCEPT 127.0.0.1:<port>" line, waited for at most 10 s.
  void read_port(int fd) {
    constexpr std::string_view kAccept = "ACCEPT 127.0.0.1:";
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) {
        continue;
      }
      char buffer[256];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      seen.append(buffer, static_cast<std::size_t>(got));
      const std::size_t at = seen.find(kAccept);
      const std::size_t end = at == std::string::npos ? at : seen.find('\n', at);
      if (end != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(seen.substr(at + kAccept.size())));
        return;
      }
    }
    ADD_FAILURE() << "openssl s_server did not listen: " << seen;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace morvel_setlist_app_lib::testing_support
