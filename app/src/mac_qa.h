// The GUI test hook: when an automated test of the user interface is active (a test folder
// inside the qa base folder and a test data directory), the page runs the test's script after
// every page load, a reopen records the window state, and the page may probe the window
// (`qa_window`) and hand in its result (`qa_report`). Inactive, all of it does nothing and
// both commands refuse with "GUI-test niet actief". Keeps no state: every call reads the
// environment and the file system afresh.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/window_shell.h"
#include "base/src/result.h"

namespace morvel_setlist_app_lib::mac_qa {

using morvel_base::Result;

// The largest result `qa_report` writes, in bytes of compact JSON.
inline constexpr std::size_t kMaxResultBytes = 4194304;

// The test folder, canonical and absolute, when a GUI test is active: HOME is set and
// HOME/Documents/MORVEL-build/qa exists; MORVEL_QA_DIR names an existing folder that lies
// strictly inside it (compared component by component after resolving links; the base
// folder itself does not count); and at least one of MORVEL_RECORDER_DATA, MORVEL_SHOW_DATA
// and SORVANE_NATIVE_DATA is set. Otherwise nullopt, without saying why. Thread-safe.
std::optional<std::filesystem::path> directory();

// The page-load hook: once a page has finished loading and a test is active, runs the test
// folder's "script.js" in the page. A missing or unreadable script is ignored. Only on the
// shell's thread.
void loaded(window_shell::Window& window, window_shell::PageLoad event);

// After a reopen, when a test is active: replaces "reopen.json" in the test folder with
// {"focused": ..., "reopened": true, "visible": ...}. A failed write is ignored. Only on the
// shell's thread.
void reopened(window_shell::Window& window);

// The command `qa_window` for the calling `window` (null when there is none): "show" shows
// it, "close" asks it to close as the user would; answers JSON null. Refuses with "GUI-test
// niet actief", and any other action with "Onbekende vensterproef". Only on the shell's
// thread.
Result<boost::json::value> qa_window(window_shell::Window* window, std::string_view action);

// The command `qa_report`: writes `result` as compact JSON to "result.next" in the test
// folder, flushes it to disk and renames it to "result.json", so a reader sees the old
// result or the new one. Answers JSON null; refuses with "GUI-test niet actief", "Testresultaat
// te groot" (over kMaxResultBytes; nothing written) or the system's text of a failed write
// or rename ("result.json" then keeps its old content). Thread-safe; of two reports at once
// the last rename wins.
Result<boost::json::value> qa_report(const boost::json::value& result);

}  // namespace morvel_setlist_app_lib::mac_qa
