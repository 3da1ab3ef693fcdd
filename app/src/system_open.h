// Hands a web address or a folder to the desktop's "open" tool, which shows it in the
// user's default browser or file manager. The one place that knows which tool that is.
#pragma once

#include <string_view>

#include "base/src/result.h"

namespace morvel_setlist_app_lib::system_open {

// The platform's "open" tool, looked up on the search path.
inline constexpr std::string_view kOpenTool = "xdg-open";

// Starts kOpenTool with `target` as its one argument: an argument vector, never a shell, so
// nothing in `target` is interpreted. Does not wait for the tool; it is reaped on the shell's
// thread when it ends. Fails with the system's text when the tool cannot be started (not
// found, not executable). Thread-safe.
morvel_base::Result<void> open(std::string_view target);

}  // namespace morvel_setlist_app_lib::system_open
