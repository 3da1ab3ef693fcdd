// Runs this test program once more as a child, for a test whose other side must be another
// process (a second app instance on the same computer). The caller sets the child's flag in
// the environment first. Tests only.
//
//   const ScopedEnv flag("MORVEL_COMPANION_CHILD", "1");
//   EXPECT_EQ(run_this_program("CompanionChild.ContactsAndQueriesTheParent"), 0);
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace morvel_test_support {

// The child's exit status with only `test` ("Suite.Name") run, under this environment; -1
// when it did not start or ended by a signal. Blocking.
inline int run_this_program(std::string_view test) {
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + std::string(test);
  char* arguments[] = {program.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environ) != 0) {
    return -1;
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace morvel_test_support
