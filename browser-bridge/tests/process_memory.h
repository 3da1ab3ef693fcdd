// This process's resident memory for the tests that bound it: the size now and the peak since
// the last reset, as /proc/self/status tells them, and what a sanitizer build changes of it.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

#include "test_support/sanitizers.h"

namespace morvel_browser_bridge::testing {

// Whether this program was built with a sanitizer, and with AddressSanitizer. Their shadow
// memory comes on top of what the program holds, AddressSanitizer keeps up to 256 MiB of freed
// blocks in quarantine, and their speed is not the program's: bounds of memory widen (see
// sanitized_bound), and bounds of time are left to the plain build.
using morvel_test_support::kAddressSanitized;
using morvel_test_support::kSanitized;

// A bound of memory growth in the plain build as it holds in this one: three times it under a
// sanitizer, and the quarantine's 256 MiB on top under AddressSanitizer.
inline constexpr std::size_t sanitized_bound(std::size_t plain) {
  return kSanitized ? plain * 3 + (kAddressSanitized ? std::size_t{256} << 20 : 0) : plain;
}

// The value of the line `name` of /proc/self/status ("VmRSS:" now, "VmHWM:" the peak), in
// bytes; 0 when there is none.
inline std::size_t memory_line(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name)) {
      return std::stoull(line.substr(name.size())) * 1024;
    }
  }
  return 0;
}

// Starts the peak ("VmHWM:") again from the size now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace morvel_browser_bridge::testing
