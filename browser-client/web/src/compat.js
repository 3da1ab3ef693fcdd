// Runs before everything else of the page: whether this browser has what the client needs
// in the mode it runs in (modules, WebAssembly, IndexedDB, the crypto interface, WebSockets).
// Without it the page says so instead of failing somewhere later. Online the client signs
// with its browser key (crypto.subtle, only in a secure context); the local page over plain
// HTTP on the band's network is no secure context and needs only random bytes, since its
// cookie session takes the place of the key. Installs `MorvelCompat` ({ok, missing}).
(function (root) {
  'use strict';

  const local = root.MORVEL_LOCAL_SETLIST === true;
  const needs = {
    WebAssembly: () => typeof root.WebAssembly === 'object',
    IndexedDB: () => typeof root.indexedDB === 'object' && root.indexedDB !== null,
    Crypto: () =>
      Boolean(
        root.crypto &&
        typeof root.crypto.getRandomValues === 'function' &&
        (local || root.crypto.subtle),
      ),
    WebSocket: () => typeof root.WebSocket === 'function',
    Modules: () => 'noModule' in root.document.createElement('script'),
  };
  const missing = Object.keys(needs).filter((name) => {
    try {
      return !needs[name]();
    } catch {
      return true;
    }
  });
  root.MorvelCompat = Object.freeze({ ok: missing.length === 0, missing: Object.freeze(missing) });
  if (missing.length > 0) {
    root.document.addEventListener('DOMContentLoaded', () => {
      const shown = root.document.getElementById('webCompat');
      if (shown) {
        shown.textContent =
          'Deze browser kan Diredadi-web niet openen. Gebruik een recente versie van Chrome, Firefox, Edge of Safari.';
        shown.hidden = false;
      }
      root.document.documentElement.classList.add('web-unsupported');
    });
  }
})(window);
