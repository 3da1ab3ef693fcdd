// Runs before everything else of the page: whether this browser has what the client needs
// (modules, WebAssembly, IndexedDB, the crypto interface, WebSockets). Without it the page
// says so instead of failing somewhere later. Installs `MorvelCompat` ({ok, missing}).
(function (root) {
  'use strict';

  const needs = {
    WebAssembly: () => typeof root.WebAssembly === 'object',
    IndexedDB: () => typeof root.indexedDB === 'object' && root.indexedDB !== null,
    Crypto: () =>
      Boolean(root.crypto && root.crypto.subtle && typeof root.crypto.randomUUID === 'function'),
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
