/*
 * Remembers a variable's value, sets or unsets it, and on destruction restores the remembered
 * state through the same apply().
 */
#include "test_support/scoped_env.h"

#include <stdlib.h>

#include <utility>

namespace morvel_test_support {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str()); old != nullptr) {
    // Copied at once, since a later setenv may invalidate the pointer getenv returned.
    old_ = old;
  }
  apply(value);
}

ScopedEnv::~ScopedEnv() { apply(old_); }

void ScopedEnv::apply(const std::optional<std::string>& value) const {
  if (value.has_value()) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace morvel_test_support
