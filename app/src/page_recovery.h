// What a window does when the engine's process that draws its page ends (a crash, the
// system's memory limit): the page is loaded again at once, told how often this happened in
// a row, and after too many ends in a short time the window stops reloading and shows a plain
// page that says so, with STOP UITVOER and a way to try again. Owns nothing; the window shell
// keeps one `CrashCount` per window. Only on the shell's thread.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace morvel_setlist_app_lib::page_recovery {

// The query key of a reloaded page's address that carries how often the page ended in a
// row ("index.html?recovered=2").
inline constexpr std::string_view kRecoveredKey = "recovered";
// Ends this close together count as one row of ends.
inline constexpr std::chrono::seconds kRowWindow{60};
// The end that makes a row this long is not reloaded.
inline constexpr int kGiveUpAt = 3;

class CrashCount {
 public:
  using Clock = std::chrono::steady_clock;
  // Records one end at `now` and answers how many ends lie within kRowWindow up to and
  // including it (at least 1).
  int record(Clock::time_point now);
  // Whether a row of `in_row` ends is one too many to reload.
  static bool gives_up(int in_row) { return in_row >= kGiveUpAt; }

 private:
  std::deque<Clock::time_point> ends_;  // Within kRowWindow of the last one, oldest first.
};

// The address that loads `page_uri` (the window's own page, without a query) again after
// `in_row` ends in a row.
std::string reload_uri(std::string_view page_uri, int in_row);

// The plain page shown once reloading stopped: says how often the page ended, that the app
// and its output run on, offers STOP UITVOER (through the page bridge's "show_api") and a
// button that loads `retry_uri` (the user's own try). Self-contained: no file of the app's
// page.
std::string gave_up_page(int in_row, std::string_view retry_uri);

}  // namespace morvel_setlist_app_lib::page_recovery
