// Views of the library on the main screen: the warning shown when the chosen view cannot
// show the current song.
//
// Installs `initScopeControls`. The controller applies the view and reports the songs it
// could not show under "view"."blocked"; the page then shows the stored song and says so,
// instead of silently showing lyrics the member's view was meant to replace.
(function (root) {
  'use strict';

  const BLOCKED_WARNING =
    'Deze songtekst kan niet worden geladen door een verschil in eerder opgeslagen gegevens.';

  // Whether the chosen view failed for the current song.
  function currentSongBlocked(data) {
    if (!data || typeof data.current !== 'string') {
      return false;
    }
    const blocked = data.view && Array.isArray(data.view.blocked) ? data.view.blocked : [];
    return blocked.includes(data.current);
  }

  function initScopeControls() {
    const warning = document.getElementById('scopeReadWarning');
    function render(data) {
      if (!warning) {
        return;
      }
      const blocked = currentSongBlocked(data);
      warning.hidden = !blocked;
      warning.textContent = blocked ? BLOCKED_WARNING : '';
    }
    return { render: render };
  }

  initScopeControls.currentSongBlocked = currentSongBlocked;
  root.initScopeControls = initScopeControls;

  if (typeof module !== 'undefined' && module.exports) {
    module.exports = { currentSongBlocked, BLOCKED_WARNING };
  }
})(typeof window !== 'undefined' ? window : globalThis);
