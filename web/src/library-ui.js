// The band library on the desktop page: the area "Nummers" (library-songs-ui.js: song list,
// song editor with the lyric editor, import, deletion) and the area "Diredadien"
// (library-sets-ui.js: the setlist editor with its breaks, links, played marks and timing),
// with their pure parts in library-songs.js and setlist-copy.js.
//
// Installs `initLibraryControls`. Both editors work on copies in the page and send whole
// records with the head revisions read when the record was loaded; the controller checks
// them again and answers the new state. An edit that crossed another device's change is
// therefore refused by the controller rather than merged silently here.
(function (root) {
  'use strict';

  const { h } = root.MorvelDom;
  const { dataOf } = root.MorvelLibrarySongs;

  function initLibraryControls(ctx) {
    const songContainer = document.getElementById('libraryArea');
    const setContainer = document.getElementById('setsArea');
    const timing =
      typeof root.initTimingControls === 'function' ? root.initTimingControls(ctx) : null;
    const libraryResult = h('p', {
      id: 'libraryResult',
      className: 'area-result',
      attrs: { 'aria-live': 'polite' },
    });
    const setResult = h('p', {
      id: 'setResult',
      className: 'area-result',
      attrs: { 'aria-live': 'polite' },
    });
    const songs = songContainer ? root.MorvelSongArea(ctx, songContainer, libraryResult) : null;
    const sets = setContainer ? root.MorvelSetArea(ctx, setContainer, setResult) : null;
    if (songContainer) {
      songContainer.appendChild(libraryResult);
    }
    if (setContainer) {
      setContainer.appendChild(setResult);
    }

    // The main screen's own ways into the setlist editor.
    function bind(id, handler) {
      const element = document.getElementById(id);
      if (element) {
        element.addEventListener('click', handler);
      }
    }
    function activeSet() {
      const data = dataOf(ctx);
      return typeof data.active_set === 'string' ? data.active_set : '';
    }
    bind('editActiveSet', () => {
      if (sets && activeSet()) {
        sets.open(activeSet(), '');
      }
    });
    bind('emptySetEdit', () => {
      if (sets && activeSet()) {
        sets.open(activeSet(), 'add');
      }
    });
    // The library button opens this area (app.js); the list section must be open to focus.
    bind('openLibrary', () => {
      if (songs) {
        songs.focusSearch();
      }
    });
    bind('emptySetDelete', () => {
      if (sets && activeSet()) {
        sets.open(activeSet(), 'delete');
      }
    });

    return {
      render(data) {
        const value = data || {};
        if (timing) {
          timing.render(value);
        }
        if (songs) {
          songs.render(value);
        }
        if (sets) {
          sets.render(value);
        }
        const editActive = document.getElementById('editActiveSet');
        if (editActive) {
          editActive.disabled = ctx.busy() || !activeSet();
        }
      },
      focusSearch() {
        if (songs) {
          songs.focusSearch();
        }
      },
      escape() {
        return !!((songs && songs.escape()) || (sets && sets.escape()));
      },
    };
  }

  root.initLibraryControls = initLibraryControls;
})(typeof window !== 'undefined' ? window : globalThis);
