#include "base/src/threads.h"

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace morvel_base::threads {
namespace {

// Linux's limit for a thread name, without its terminating NUL.
constexpr std::size_t kMaxNameBytes = 15;

}  // namespace

std::string os_thread_name(std::string_view name) {
  return std::string(name.substr(0, kMaxNameBytes));
}

std::string current_thread_name() {
  char buffer[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) {
    return std::string();
  }
  return std::string(buffer);
}

namespace detail {

void set_current_thread_name(const std::string& name) {
  // Can only fail for a name that is too long, which os_thread_name rules out.
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

void report_escaped(const std::string& name, const char* what) noexcept {
  std::fprintf(stderr, "thread \"%s\" ended by an exception: %s\n", name.c_str(), what);
}

void thread_start_failed(const std::string& name, const char* what) noexcept {
  std::fprintf(stderr, "thread \"%s\" could not be started: %s\n", name.c_str(), what);
  std::abort();
}

}  // namespace detail
}  // namespace morvel_base::threads
