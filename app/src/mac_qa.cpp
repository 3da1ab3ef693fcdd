/*
 * Lets an automated test drive the page and collects what it finds as files in the test folder.
 * Every entry point asks directory() before it touches the window or a file, and that works the
 * folder out again from the environment, so no call depends on an earlier one. Script text goes
 * from the folder into the page; window state and the page's report come back as JSON files. The
 * two hooks swallow their failures, while the two commands return them to the caller.
 */
#include "app/src/mac_qa.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <boost/json.hpp>

#include "base/src/files.h"
#include "base/src/json.h"

namespace morvel_setlist_app_lib::mac_qa {
namespace {

namespace fs = std::filesystem;
using morvel_base::Error;

constexpr std::string_view kNotActive = "GUI-test niet actief";
// A test script is small; a larger one is not read.
constexpr std::size_t kMaxScriptBytes = 4 * 1024 * 1024;

// Links are resolved first, so a link inside the base folder that points elsewhere is judged by
// its real place. A path that does not exist, or is no folder, gives nullopt through the error
// code instead of an exception.
std::optional<fs::path> canonical_folder(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error || !fs::is_directory(resolved, error) || error) {
    return std::nullopt;
  }
  return resolved;
}

// Whether `inner` lies strictly inside `outer`, component by component.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  // With outer /a/qa, inner /a/qa/run1 passes because run1 is left after the loop; /a/qa leaves
  // nothing and fails; /a/qa2 fails on its last component, where a plain text prefix test would
  // accept it.
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (in == inner.end() || *in != *out) {
      return false;
    }
  }
  return in != inner.end();
}

}  // namespace

std::optional<fs::path> directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    return std::nullopt;
  }
  const std::optional<fs::path> base =
      canonical_folder(fs::path(home) / "Documents" / "MORVEL-build" / "qa");
  const char* qa_dir = std::getenv("MORVEL_QA_DIR");
  if (!base.has_value() || qa_dir == nullptr) {
    return std::nullopt;
  }
  const std::optional<fs::path> folder = canonical_folder(qa_dir);
  if (!folder.has_value() || !strictly_inside(*folder, *base)) {
    return std::nullopt;
  }
  // Presence is what counts: getenv also gives a non-null pointer for a variable set to an empty
  // text.
  if (std::getenv("MORVEL_RECORDER_DATA") == nullptr &&
      std::getenv("MORVEL_SHOW_DATA") == nullptr && std::getenv("SORVANE_NATIVE_DATA") == nullptr) {
    return std::nullopt;
  }
  return folder;
}

void loaded(window_shell::Window& window, window_shell::PageLoad event) {
  if (event != window_shell::PageLoad::Finished) {
    return;
  }
  const std::optional<fs::path> folder = directory();
  if (!folder.has_value()) {
    return;
  }
  const Result<std::string> script =
      morvel_base::files::read_file(*folder / "script.js", kMaxScriptBytes);
  if (script.has_value()) {
    window.evaluate(*script);
  }
}

void reopened(window_shell::Window& window) {
  const std::optional<fs::path> folder = directory();
  if (!folder.has_value()) {
    return;
  }
  boost::json::object state;
  state["focused"] = window.focused();
  state["reopened"] = true;
  state["visible"] = window.visible();
  static_cast<void>(morvel_base::files::write_atomically(*folder / "reopen.json",
                                                         morvel_base::json::record_text(state),
                                                         morvel_base::files::Privacy::Shared));
}

Result<boost::json::value> qa_window(window_shell::Window* window, std::string_view action) {
  if (!directory().has_value()) {
    return Error(kNotActive);
  }
  if (action != "show" && action != "close") {
    return Error("Onbekende vensterproef");
  }
  if (window == nullptr) {
    return Error("Deze opdracht kwam niet uit een appvenster");
  }
  if (action == "show") {
    window->show();
  } else {
    window->request_close();
  }
  return boost::json::value(nullptr);
}

Result<boost::json::value> qa_report(const boost::json::value& result) {
  const std::optional<fs::path> folder = directory();
  if (!folder.has_value()) {
    return Error(kNotActive);
  }
  // The limit is measured on the serialized text and before the write, so a refused report leaves
  // an earlier "result.json" as it was.
  const std::string text = morvel_base::json::canonical_text(result);
  if (text.size() > kMaxResultBytes) {
    return Error("Testresultaat te groot");
  }
  // The test script waits for "result.json" and reads it whole: it is written through
  // "result.next", so that it never sees half of it.
  TRY(morvel_base::files::write_atomically_via(*folder / "result.json", *folder / "result.next",
                                               text, morvel_base::files::Privacy::Shared));
  return boost::json::value(nullptr);
}

}  // namespace morvel_setlist_app_lib::mac_qa
