// A test seam for environment variables: sets or unsets one variable while it lives and puts
// the old value back when it goes. Tests only; not thread-safe, like the environment itself.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace morvel_setlist_app_lib::testing_support {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is none.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
      old_ = old;
    }
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value.has_value()) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace morvel_setlist_app_lib::testing_support
