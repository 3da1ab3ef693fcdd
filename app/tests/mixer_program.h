// The band-mixer stand-in program (app/tools/band_mixer_stand_in) as the running application's
// tests start it: with the environment of the moment, its companion server (and with
// "--tools" its tool server) in a folder of the test's, commands written to its input and
// each answered by one line on its output. Tests only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "test_support/child_group.h"

extern char** environ;

namespace morvel_setlist_app_lib::testing_support {

class MixerProgram {
 public:
  // `options`: the program's flags after the role ("--tools", "--never-ready", ...).
  MixerProgram(const std::filesystem::path& folder, std::string_view role,
               const std::vector<std::string>& options = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = MORVEL_BAND_MIXER_STAND_IN;
    const std::string dir = folder.string();
    const std::string role_text(role.empty() ? "-" : role);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()),
                               const_cast<char*>(role_text.c_str())};
    for (const std::string& option : options) {
      argv.push_back(const_cast<char*>(option.c_str()));
    }
    argv.push_back(nullptr);
    const morvel_test_support::ChildGroup::Attributes in_group;
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, in_group.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
    if (spawned != 0 || output_ == nullptr) {
      ADD_FAILURE() << "the band-mixer stand-in did not start";
      pid_ = 0;
      return;
    }
    EXPECT_EQ(line(), "ready");
  }
  ~MixerProgram() {
    if (input_ >= 0) {
      ::close(input_);  // The end of its input ends it.
    }
    if (pid_ > 0) {
      // The end of its input ends it; a program that hangs is ended with its group.
      morvel_test_support::ChildGroup::end(pid_, 0, std::chrono::seconds(20));
    }
    if (output_ != nullptr) {
      std::fclose(output_);
    }
  }
  MixerProgram(const MixerProgram&) = delete;
  MixerProgram& operator=(const MixerProgram&) = delete;

  // Sends `command` (a query in the companion form, "role <role>" or "tool <actor> <body>")
  // and answers its line.
  boost::json::value ask_line(std::string_view command) {
    const std::string sent = std::string(command) + "\n";
    if (::write(input_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) {
      return boost::json::object{{"error", "not sent"}};
    }
    const auto answer = morvel_base::json::parse(line(), 1 << 22);
    return answer.has_value() ? *answer
                              : boost::json::value(boost::json::object{{"error", "no line"}});
  }
  boost::json::value ask(const boost::json::value& query) {
    return ask_line(morvel_base::json::canonical_text(query));
  }
  // This app's tool `body` called as `actor`, as the band-mixer app calls it.
  boost::json::value tool(std::string_view actor, const boost::json::value& body) {
    return ask_line("tool " + std::string(actor) + " " + morvel_base::json::canonical_text(body));
  }
  // Whether the program has ended (collecting it).
  bool ended() {
    if (pid_ <= 0) {
      return true;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return true;
    }
    return false;
  }

 private:
  std::string line() {
    std::string text;
    for (int c = output_ != nullptr ? std::fgetc(output_) : EOF; c != EOF && c != '\n';
         c = std::fgetc(output_)) {
      text.push_back(static_cast<char>(c));
    }
    return text;
  }

  pid_t pid_ = 0;
  int input_ = -1;
  std::FILE* output_ = nullptr;
};

}  // namespace morvel_setlist_app_lib::testing_support
