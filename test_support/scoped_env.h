// Sets or unsets one environment variable while a ScopedEnv lives and puts the old value
// back when it goes. Tests only; not thread-safe, like the environment itself.
//
//   const morvel_test_support::ScopedEnv home("HOME", "/home/band");
#pragma once

#include <optional>
#include <string>

namespace morvel_test_support {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is none.
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) const;

  const std::string name_;
  std::optional<std::string> old_;
};

}  // namespace morvel_test_support
