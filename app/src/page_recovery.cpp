/*
 * Counts how often a page's process ended in a short time, and builds the address for loading it
 * again and the page shown once reloading stops. The window shell passes the count from `record`
 * to the other functions.
 */
#include "app/src/page_recovery.h"

namespace morvel_setlist_app_lib::page_recovery {

// An end exactly 60 s old still counts. Ends at 0, 30 and 70 s give 1, 2 and 2, because the first
// is 70 s old by then and is dropped.
int CrashCount::record(Clock::time_point now) {
  while (!ends_.empty() && now - ends_.front() > kRowWindow) {
    ends_.pop_front();
  }
  ends_.push_back(now);
  return static_cast<int>(ends_.size());
}

// The "?" is added without a look at `page_uri`, which therefore must not have a query yet.
std::string reload_uri(std::string_view page_uri, int in_row) {
  std::string uri(page_uri);
  uri += "?";
  uri += kRecoveredKey;
  uri += "=";
  uri += std::to_string(in_row);
  return uri;
}

namespace {

// `text` with the characters that mean something in HTML or in a quoted script string
// written as entities; the addresses put in the page are the app's own, but stay inert.
std::string escaped(std::string_view text) {
  std::string out;
  // Each character is handled once, so the "&" of an entity just written is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string gave_up_page(int in_row, std::string_view retry_uri) {
  const std::string count = std::to_string(in_row);
  std::string html = R"html(<!doctype html>
<html lang="nl"><head><meta charset="utf-8"><title>MORVEL Diredadi</title>
<style>
body{background:#111;color:#eee;font:18px sans-serif;margin:0;padding:24px}
button{display:block;width:100%;margin:16px 0;padding:18px;font:bold 20px sans-serif;border:0;border-radius:8px}
#stop{background:#c62828;color:#fff}#retry{background:#333;color:#eee}
</style></head><body data-recovery="gave-up">
<h1>Het scherm is vastgelopen</h1>
<p id="message">De weergave van de app is )html";
  html += count;
  html +=
      R"html( keer kort na elkaar vastgelopen en wordt niet meer vanzelf opnieuw geladen. De app en de uitvoer draaien door zoals ze waren.</p>
<button id="stop" type="button">STOP UITVOER</button>
<p id="state" role="status"></p>
<button id="retry" type="button" data-page=")html";
  // The address sits in a quoted attribute. The browser decodes the entities, so the script's
  // dataset.page is the original address again.
  html += escaped(retry_uri);
  // Errors are shown through textContent, so their text is not read as HTML.
  html += R"html(">OPNIEUW PROBEREN</button>
<script>
(function () {
  'use strict';
  const state = document.getElementById('state');
  const text = (error) => (typeof error === 'string' ? error : 'De uitvoer is niet gestopt');
  document.getElementById('stop').addEventListener('click', () => {
    if (!window.morvel) {
      state.textContent = 'De app-koppeling ontbreekt';
      return;
    }
    window.morvel.invoke('show_api', {path: 'output/disarm', body: {}}).then(
      () => { state.textContent = 'Uitvoer UIT.'; },
      (error) => { state.textContent = text(error); });
  });
  const retry = document.getElementById('retry');
  retry.addEventListener('click', () => { window.location.href = retry.dataset.page; });
})();
</script></body></html>
)html";
  return html;
}

}  // namespace morvel_setlist_app_lib::page_recovery
