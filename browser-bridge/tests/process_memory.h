// This process's resident memory for the tests that bound it: the size now and the peak since
// the last reset, as /proc/self/status tells them.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace morvel_browser_bridge::testing {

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
