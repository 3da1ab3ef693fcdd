// Start-up and main screen of the desktop page: the action wrapper and busy rule every area
// goes through, refreshes and sync requests, the main screen and song list, and the keys.
//
// ---------------------------------------------------------------------------------------
// The area context. Every area's init global is called once, in a fixed order, with the
// same object `ctx`:
//
//   ctx.api(path, body = {})     -> Promise<answer>. The action wrapper: the one way to call
//                                   show_api. Rejects with a Dutch sentence (a string); never
//                                   touches busy or the notice line. Use it for reads that
//                                   must not block the page ("set/plan", previews).
//   ctx.action(path, body = {})  -> Promise<answer | undefined>. The wrapper with the busy
//                                   rule: ignored (undefined) while busy; on success the
//                                   answer's "state" (or the answer) becomes the snapshot,
//                                   the notice line shows its "warning" or nothing, the page
//                                   renders and the answer is returned; on failure the notice
//                                   line shows the sentence, "state" is read again and the
//                                   result is undefined. Pass {quiet: true} as a third
//                                   argument to get the failure as a rejection instead (the
//                                   notice line still shows it), for areas that also show
//                                   it in their own result line. {mainFirst: true} (a
//                                   song step or choice, for which a musician watches the
//                                   main screen) draws the main screen and an open reader
//                                   first and renders the other areas right after that
//                                   frame; while nothing covers the main screen, its
//                                   busy render leaves the areas as they are.
//   ctx.data()                   -> the last state snapshot (an object, or null before the
//                                   first one). Treat it as read-only.
//   ctx.busy()                   -> true while an action runs.
//   ctx.render()                 -> render the main screen and every area again from the
//                                   current snapshot (e.g. after a display preference
//                                   changed). Cheap; may be called often.
//   ctx.refresh()                -> Promise; ask "state" under the refresh rule (skipped
//                                   while sleeping; asked while busy or already
//                                   refreshing, it runs once when that ends).
//   ctx.adopt(answer)            -> take answer.state (or the answer) as the snapshot and
//                                   render; for answers got through ctx.api that carry state.
//   ctx.notice(text)             -> show text on the notice line ('' clears it).
//   ctx.workspaces               -> {open(area, sectionId?), close(), syncScrollLock(),
//                                   isOpen(), area()}; areas are "library", "sets",
//                                   "agenda", "settings".
//   ctx.invoke(command, args)    -> the raw page command (MorvelNative.invoke), for the
//                                   few areas that use commands other than show_api.
//   ctx.desktop                  -> true on the desktop (the browser client sets false).
//   ctx.area(name)               -> what the area `name` (its name in AREA_GLOBALS) answered
//                                   from its init, or null when it is not on the page, answered
//                                   nothing or is created later: ask in init only for the
//                                   areas listed before yours (the library asks "samples").
//
// What an area's init answers: nothing, or an object with any of
//   render(data)   called after the main screen on every render (data may be null before
//                  the first state); rebuild only what changed.
//   escape()       called on Escape before the panel closes; answer true when it consumed
//                  the key (a dialog of its own closed).
//
// Where areas draw: the panel holds one container per tab, [libraryArea], [setsArea],
// [agendaArea], [settingsArea] (each carries data-area with the area's name); areas append
// their sections there (the appearance section is prepended to [settingsArea]). The reader
// renders into [lyricsPanel]. Every button an area creates is disabled by the busy lock
// while an action runs (the lock is lifted before the next render, so areas set their own
// disabled state in render()); mark a button with data-busy-free to keep it usable.
//
// Globals used, each only when its script installed it (in this order):
//   MorvelDetailsAccordion.init(document)     one open section per level
//   initWorkspaces()                          -> ctx.workspaces
//   MorvelPresentation.init(ctx)              -> {followList, profile, applyProfile}
//   initLibraryControls, initAgendaControls, initCloudControls, initScopeControls,
//     initMetronome  (ctx) -> area
//   MorvelReader: open(), close(), isOpen(), escape() (-> true when it left full screen or
//     closed itself), render(data) is called like an area's. app.js opens it on the double
//     click of the current song and on [openLyrics]. initTimingControls is the library
//     area's own helper; app.js does not call it.
//   MorvelPresentation.markTitle(el, song, {empty}) and songMeta(song, el): the now
//     section's title with its colour mark and the meta line, when present; plain text
//     otherwise.
// The main screen's [editActiveSet], [emptySetEdit] and [emptySetDelete] belong to the
// library area (it binds them), the first-run section's [firstIntro], [firstStatus] and
// [firstRetry] to the online library area; app.js binds [openLibrary] (opens "library" and
// focuses [songSearch]) and [settings].
// ---------------------------------------------------------------------------------------
(function (root) {
  'use strict';

  const PAUSED = 'App gepauzeerd na zes uur; tik om verder te gaan.';
  const EXPIRED =
    'De opdracht is vervallen doordat de app pauzeerde. Voer de handeling opnieuw uit.';
  const PAUSED_DURING =
    'De app pauzeerde tijdens de opdracht. Open de app opnieuw en controleer de huidige stand.';
  const RENAMED = 'Apparaatnaam opgeslagen. Koppelingen blijven behouden.';
  const NO_SONG = 'Kies een nummer';
  const MISSING_SONG = 'Nummer ontbreekt';
  const ALL_SONGS = 'Alle nummers';
  const DOUBLE_CLICK_MS = 450;
  // How long a notice stays when nobody closes it: long enough to read twice on stage.
  const NOTICE_MS = 8000;
  // Before the sentence of a file failure that kept a song step or choice from being saved.
  const NOT_CHANGED = 'Nummer niet gewisseld: ';
  // A main-first render's areas follow its frame, and at the latest after this long.
  const AREAS_LATEST_MS = 100;
  // The song list's entries per block (songChunks).
  const SONG_CHUNK = 100;
  // How long after a change of the current song its row is kept in view while what stands
  // above it (the setlist's timing line, the now section) settles.
  const REVEAL_SETTLE_MS = 1500;
  // The song rows after the current one that a step brings into view with it.
  const NEXT_ROWS_SHOWN = 2;
  // How long a pressed control that went disabled still hands the focus on.
  const PRESSED_MS = 10000;

  // The areas, created in this order once the shell stands (each only when its script is
  // part of the page): the init global and the name other areas ask for it by
  // (`ctx.area(name)`). A new area's script adds its row here, after the areas it asks for.
  const AREA_GLOBALS = [
    ['initMidiManagement', 'midi-devices'],
    ['initMidiControls', 'midi'],
    ['initPresetControls', 'presets'],
    ['initSamples', 'samples'],
    ['initLibraryControls', 'library'],
    ['initAgendaControls', 'agenda'],
    ['initCloudControls', 'cloud'],
    ['initOutputControls', 'output'],
    ['initScopeControls', 'scope'],
    ['initMetronome', 'metronome'],
    ['initPeerControls', 'peer'],
    ['initGatewayLamp', 'gateway'],
    ['initDuvo', 'duvo'],
    ['initWebBridge', 'web-bridge'],
    ['initStartpunt', 'startpunt'],
    ['initOnboarding', 'onboarding'],
    ['initSupport', 'support'],
    ['initAppUpdates', 'app-updates'],
  ];

  // ===================================================================================
  // Pure helpers (no page, no native code): what the main screen shows for a snapshot.
  // ===================================================================================

  const { isObject } = root.MorvelDom || require('./dom-kit.js');
  const { screenText, isFileFailure } = root.MorvelNative || require('./native-compat.js');

  // A device text as native code accepts it: no control characters (U+0000 to U+001F and
  // U+007F), at most `max` characters (code points, so no emoji is cut in half).
  function cleanText(value, max) {
    const text = typeof value === 'string' ? value : '';
    return Array.from(text.replace(/[\u0000-\u001f\u007f]/g, ''))
      .slice(0, max)
      .join('');
  }

  // The snapshot an answer carries: its "state", or the answer itself when it is one.
  function snapshotOf(answer) {
    if (!isObject(answer)) {
      return null;
    }
    if (isObject(answer.state)) {
      return answer.state;
    }
    return Array.isArray(answer.playback_songs) ? answer : null;
  }

  // The last lookup made, for the lists it was made from: the snapshots of one page share
  // the lists that did not change (the bridge freezes them), and every render looks songs up.
  let lastLookup = { songs: null, shown: null, byId: null };

  // Songs by id as the active view shows them, falling back to the stored ones. Read-only:
  // the same lists give the same map.
  function songLookup(data) {
    const songs = data && data.songs;
    const shown = data && data.display_songs;
    if (lastLookup.byId !== null && lastLookup.songs === songs && lastLookup.shown === shown) {
      return lastLookup.byId;
    }
    const byId = new Map();
    for (const list of [songs, shown]) {
      for (const song of Array.isArray(list) ? list : []) {
        if (isObject(song) && typeof song.id === 'string') {
          byId.set(song.id, song);
        }
      }
    }
    lastLookup = { songs, shown, byId };
    return byId;
  }

  function activeSet(data) {
    if (!data || typeof data.active_set !== 'string' || !Array.isArray(data.sets)) {
      return null;
    }
    return data.sets.find((set) => isObject(set) && set.id === data.active_set) || null;
  }

  // The last playing order made, for the lists it was made from (as lastLookup): a step
  // renders twice and changes none of them, and the order of every song is as long as the
  // library.
  let lastOrder = { activeId: null, sets: null, playback: null, order: null };

  // The playing order: the active setlist's songs and breaks, or all playable songs.
  // Read-only: the same lists give the same order.
  function playingOrder(data) {
    const activeId = data ? data.active_set : null;
    const sets = data ? data.sets : null;
    const playback = data ? data.playback_songs : null;
    if (
      lastOrder.order !== null &&
      lastOrder.activeId === activeId &&
      lastOrder.sets === sets &&
      lastOrder.playback === playback
    ) {
      return lastOrder.order;
    }
    const set = activeSet(data);
    const ids = set ? set.songs : data && data.playback_songs;
    const order = {
      set,
      ids: Array.isArray(ids) ? ids.filter((id) => typeof id === 'string') : [],
      breaks: set && Array.isArray(set.breaks) ? set.breaks.filter(isObject) : [],
    };
    lastOrder = { activeId, sets, playback, order };
    return order;
  }

  function currentIndex(data, length) {
    const index = data ? data.current_index : null;
    return Number.isInteger(index) && index >= 0 && index < length ? index : null;
  }

  // The entry after `current`, wrapping to the first; the first without a current one.
  function nextIndex(length, current) {
    if (length === 0) {
      return null;
    }
    return current === null ? 0 : (current + 1) % length;
  }

  function twoDigits(number) {
    return String(number).padStart(2, '0');
  }

  // Minutes and two-digit seconds: 905 -> "15:05".
  function minutesSeconds(seconds) {
    const whole = Math.max(0, Math.round(seconds));
    return `${Math.floor(whole / 60)}:${twoDigits(whole % 60)}`;
  }

  function breakText(entry) {
    const name = typeof entry.name === 'string' ? entry.name : '';
    const seconds = Number(entry.duration_seconds);
    return seconds > 0 ? `${name} · ${minutesSeconds(seconds)}` : name;
  }

  // The song list's rows: songs with their place, breaks between them before the song whose
  // place they name (a break past the last song comes last).
  function songRows(data) {
    const order = playingOrder(data);
    const songs = songLookup(data);
    const length = order.ids.length;
    const current = currentIndex(data, length);
    const next = nextIndex(length, current);
    const breaksAt = new Map();
    for (const entry of order.breaks) {
      const at = Math.min(
        Number.isInteger(entry.before_index) ? entry.before_index : length,
        length,
      );
      if (!breaksAt.has(at)) {
        breaksAt.set(at, []);
      }
      breaksAt.get(at).push(entry);
    }
    const rows = [];
    const addBreaks = (at) => {
      for (const entry of breaksAt.get(at) || []) {
        rows.push({ kind: 'break', text: breakText(entry), pause: entry.kind === 'pause' });
      }
    };
    order.ids.forEach((id, index) => {
      addBreaks(index);
      const song = songs.get(id) || null;
      rows.push({
        kind: 'song',
        id,
        index,
        place: index + 1,
        title: song ? String(song.title) : MISSING_SONG,
        song,
        missing: song === null,
        active: index === current,
        next: index === next && index !== current,
      });
    });
    addBreaks(length);
    return rows;
  }

  // The meta line without the presentation helpers: artist, key, tempo, time signature.
  function plainMeta(song) {
    if (!song) {
      return '';
    }
    const parts = [
      song.artist,
      song.key,
      Number.isInteger(song.bpm) ? `${song.bpm} BPM` : '',
      song.time_signature,
    ];
    return parts.filter((part) => typeof part === 'string' && part.trim() !== '').join(' · ');
  }

  function blockedSongs(data) {
    const blocked =
      data && isObject(data.view) && Array.isArray(data.view.blocked) ? data.view.blocked : [];
    return new Set(blocked);
  }

  // What the main screen shows and allows for a snapshot (null before the first one).
  function mainView(data, busy) {
    const order = playingOrder(data);
    const songs = songLookup(data);
    const length = order.ids.length;
    const current = currentIndex(data, length);
    const song = data && typeof data.current === 'string' ? songs.get(data.current) || null : null;
    const next = nextIndex(length, current);
    const nextSong = next === null ? null : songs.get(order.ids[next]) || null;
    const nextTitle = next === null ? '' : nextSong ? String(nextSong.title) : MISSING_SONG;
    const songCount = data && Array.isArray(data.songs) ? data.songs.length : 0;
    const setCount = data && Array.isArray(data.sets) ? data.sets.length : 0;
    const stepDisabled = busy || length === 0;
    return {
      song,
      title: song ? String(song.title) : NO_SONG,
      meta: plainMeta(song),
      nextLine: nextTitle ? `Hierna: ${nextTitle}` : '',
      nextTitle,
      nextHint: nextTitle ? `Volgende: ${nextTitle}` : 'Volgende',
      previousDisabled: stepDisabled,
      nextDisabled: stepDisabled,
      lyricsDisabled: stepDisabled || song === null || blockedSongs(data).has(song.id),
      firstRun: data !== null && songCount === 0 && setCount === 0,
      emptySet: order.set !== null && length === 0,
    };
  }

  // The setlist choice: all songs first, then the setlists in the snapshot's order.
  function setOptions(data) {
    const active = activeSet(data);
    const options = [{ value: '', label: ALL_SONGS, selected: active === null }];
    for (const set of data && Array.isArray(data.sets) ? data.sets : []) {
      if (isObject(set) && typeof set.id === 'string') {
        options.push({
          value: set.id,
          label: String(set.name),
          selected: active !== null && set.id === active.id,
        });
      }
    }
    return options;
  }

  // The step an arrow key asks for on the main screen (1, -1), or 0 when it must be left
  // alone: a modifier is held, or a dialog, the panel or a text field has the focus.
  function arrowStep(event, focus) {
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) {
      return 0;
    }
    if (focus.panelOpen || focus.dialogOpen || focus.textField) {
      return 0;
    }
    if (event.key === 'ArrowRight') {
      return 1;
    }
    return event.key === 'ArrowLeft' ? -1 : 0;
  }

  // The keys that scroll a page (a pedal may send them): on the main screen they leave the
  // list where it is, so no key takes the current row out of view; only ← and → step.
  const SCROLL_KEYS = new Set(['PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'Home', 'End']);

  // Whether `event` is a scroll key the main screen holds back: not in a dialog, the panel,
  // the reader or a text field, where these keys keep their own work.
  function heldScrollKey(event, focus) {
    if (!SCROLL_KEYS.has(event.key)) {
      return false;
    }
    return !(focus.panelOpen || focus.dialogOpen || focus.readerOpen || focus.textField);
  }

  // Whether a second click is the double click that opens the reader: the same song at the
  // same place within 450 ms of a first click whose selection succeeded.
  function isDoubleClick(first, second) {
    return (
      Boolean(first) &&
      first.id === second.id &&
      first.index === second.index &&
      second.time - first.time <= DOUBLE_CLICK_MS &&
      second.time >= first.time
    );
  }

  // What the page says when the window loaded it again because the engine's process that
  // drew it had ended: `search` is the page address's query ("?recovered=2", how often in a
  // row), `armed` whether output is on (null: unknown). '' for a page loaded as usual.
  function recoveryText(search, armed) {
    const match = /(?:^\?|&)recovered=([1-9][0-9]{0,5})(?:&|$)/.exec(String(search || ''));
    if (!match) {
      return '';
    }
    const times = Number(match[1]);
    const again =
      times > 1
        ? `Het scherm is opnieuw geladen na een storing (${times} keer kort na elkaar).`
        : 'Het scherm is opnieuw geladen na een storing.';
    const output =
      armed === null
        ? 'Controleer of de uitvoer aan staat.'
        : armed
          ? 'Uitvoer staat AAN: STOP UITVOER zet hem uit.'
          : 'Uitvoer staat UIT.';
    return `${again} ${output}`;
  }

  function deviceLine(identity) {
    if (!isObject(identity)) {
      return '';
    }
    const id = typeof identity.id === 'string' ? identity.id : '';
    const parts = [identity.platform, identity.model].filter(
      (part) => typeof part === 'string' && part !== '',
    );
    if (id !== '') {
      parts.push(`Apparaat-ID: ${id.slice(-8)}`);
    }
    return parts.join(' · ');
  }

  // The action wrapper, the busy rule, refreshes and sync requests, over `env`:
  //   env.showApi(path, body) -> Promise (rejects with a sentence); env.activity() -> the
  //   idle mirror or null; env.render(mainFirst); env.notice(text).
  // `page` holds the state they share with the screen: the snapshot, busy, the refresh
  // epoch and the pending value of the song-title link.
  function createCore(env) {
    const page = {
      data: null,
      busy: false,
      stage: false, // The action that runs is a song step or choice ({mainFirst: true}).
      refreshing: false,
      refreshAgain: false, // A refresh was asked while one or an action ran: one more after.
      syncing: false,
      refreshEpoch: 0,
      pendingLink: undefined,
    };
    const text = (error) =>
      typeof error === 'string' ? error : String((error && error.message) || error);

    async function api(path, body) {
      if (path === 'peer/access') {
        return { granted: true }; // The desktop asks nobody for local network access.
      }
      const mirror = env.activity();
      const epoch = mirror ? mirror.epoch : 0;
      if (mirror && mirror.sleeping) {
        throw PAUSED;
      }
      // Waits only for a touch still on its way, so that otherwise the call leaves at once,
      // before the caller goes on (an action's busy render comes after it).
      if (mirror && mirror.pending !== false) {
        await mirror.ready;
        if (mirror.epoch !== epoch) {
          throw EXPIRED;
        }
      }
      const answer = await env.showApi(path, body === undefined ? {} : body);
      if (mirror && (mirror.sleeping || mirror.epoch !== epoch)) {
        throw PAUSED_DURING;
      }
      return answer;
    }

    function adopt(answer) {
      const snapshot = snapshotOf(answer);
      if (snapshot) {
        page.data = snapshot;
      }
      env.render();
    }

    async function action(path, body, options) {
      if (page.busy) {
        return undefined;
      }
      page.refreshEpoch += 1;
      page.stage = Boolean(options && options.mainFirst);
      page.busy = true;
      // The call goes out first: the busy render runs while native code works on it.
      const answering = api(path, body);
      env.render();
      try {
        const answer = await answering;
        const snapshot = snapshotOf(answer);
        if (snapshot) {
          page.data = snapshot;
        }
        env.notice(
          isObject(answer) && typeof answer.warning === 'string' ? screenText(answer.warning) : '',
        );
        return answer;
      } catch (error) {
        const failure = text(error);
        // A song step or choice that a file failure took back says so where the band member
        // looks, and stays until it is closed: the screen still shows the song it had.
        if (page.stage && isFileFailure(failure)) {
          env.notice(`${NOT_CHANGED}${failure.charAt(0).toLowerCase()}${failure.slice(1)}`, true);
        } else {
          env.notice(failure);
        }
        try {
          const state = snapshotOf(await api('state'));
          if (state) {
            page.data = state;
          }
        } catch (ignored) {
          // The refusal stays on the notice line; the screen keeps what it had.
        }
        if (options && options.quiet) {
          throw failure;
        }
        return undefined;
      } finally {
        page.pendingLink = undefined;
        page.busy = false;
        page.stage = false;
        env.render(Boolean(options && options.mainFirst));
        // A refresh asked meanwhile; after a song step once its held-back areas are drawn.
        if (page.refreshAgain && !page.refreshing) {
          if (options && options.mainFirst) {
            root.setTimeout(refresh, AREAS_LATEST_MS);
          } else {
            refresh();
          }
        }
      }
    }

    // A refresh asked while one runs, or while an action runs, may tell of a change that the
    // running one read too early: exactly one more follows when it or the action ends.
    async function refresh() {
      const mirror = env.activity();
      if (mirror && mirror.sleeping) {
        return;
      }
      if (page.refreshing || page.busy) {
        page.refreshAgain = true;
        return;
      }
      page.refreshing = true;
      page.refreshAgain = false;
      const epoch = page.refreshEpoch;
      try {
        const state = snapshotOf(await api('state'));
        // An action that started meanwhile has the newer word.
        if (state && !page.busy && epoch === page.refreshEpoch) {
          page.data = state;
          env.render();
        }
      } catch (ignored) {
        // A refresh is a courtesy; the next action or wake reads the state again.
      } finally {
        page.refreshing = false;
      }
      if (page.refreshAgain && !page.busy) {
        await refresh();
      }
    }

    async function syncNow() {
      const mirror = env.activity();
      if (page.syncing || (mirror && mirror.sleeping)) {
        return;
      }
      page.syncing = true;
      try {
        await api('sync/now');
      } catch (ignored) {
        // The band and the online library catch up on their own next round.
      } finally {
        page.syncing = false;
      }
    }

    return { page, api, adopt, action, refresh, syncNow };
  }

  const helpers = {
    PAUSED,
    EXPIRED,
    PAUSED_DURING,
    recoveryText,
    cleanText,
    snapshotOf,
    songLookup,
    playingOrder,
    nextIndex,
    minutesSeconds,
    breakText,
    songRows,
    plainMeta,
    mainView,
    setOptions,
    arrowStep,
    heldScrollKey,
    isDoubleClick,
    deviceLine,
    createCore,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = helpers;
    return;
  }

  // ===================================================================================
  // The page.
  // ===================================================================================

  const doc = root.document;
  const native = root.MorvelNative;
  const $ = (id) => doc.getElementById(id);

  // The notice line in the dock: shown until closed (its button, Escape), replaced, or
  // NOTICE_MS later (never, with `keep`).
  let noticeTimer = null;
  function notice(text, keep) {
    const told = root.MorvelRouteNotice; // output-ui.js, where the route editor is.
    const shown = told && text ? told(text, core.page.data) : text || '';
    $('notice').textContent = shown;
    $('noticeBox').hidden = shown === '';
    root.clearTimeout(noticeTimer);
    noticeTimer = shown === '' || keep ? null : root.setTimeout(() => notice(''), NOTICE_MS);
  }

  function noticeShown() {
    return !$('noticeBox').hidden;
  }

  const core = createCore({
    showApi: (path, body) =>
      native ? native.showApi(path, body) : Promise.reject('De app-koppeling ontbreekt'),
    activity: () => root.MorvelActivity || null,
    render: (mainFirst) => render(mainFirst),
    notice,
  });
  const { page, api, adopt, action, refresh, syncNow } = core;
  // What only the screen keeps: whether the first state came, the render keys (`current`:
  // the position last brought into view), the last song click (for the double click) and the
  // render guard.
  const screen = {
    started: false,
    keys: { sets: null, songs: null, device: null, current: null },
    setsShown: null, // The list of setlists the setlist choice was last checked against.
    songParts: [], // What the song list was last built from (songListParts).
    songCount: 0, // The songs in it.
    // The song buttons of the list as it was last built, in its order: a look-up by place in
    // the engine's own collection of them walks the list up to that place at every change.
    songButtons: [],
    songTitles: [], // The titles of those buttons, in the same order.
    fitDue: null, // What fitTitlesSoon will fit: 'all' or a Set of places; null: nothing.
    marked: [], // The places of the song buttons marked active and next when last drawn.
    revealUntil: 0,
    lastClick: null,
    rendering: false,
    renderAgain: false,
    locked: [], // The controls lockControls disabled, enabled again by unlockControls.
    areasDue: false, // A main-first render held the areas back (areasAfterFrame).
    // The keyboard's focus across renders (settleFocus): the current song moved, the control
    // the busy lock took the focus from, and the control focused after the last render.
    songMoved: false,
    heldFocus: null,
    lastFocus: null,
    // The control last pressed and when: not every engine focuses a button on a click.
    pressed: null,
    pressedAt: 0,
  };
  const areas = [];
  // The answers of the areas created so far by their names in AREA_GLOBALS (ctx.area).
  const namedAreas = new Map();
  let workspaces = null;
  let presentation = null;

  // --- Rendering ------------------------------------------------------------------------

  // Buttons that the page disables while an action runs (and before the first state); the
  // song buttons stay, so a second click on a song is still seen for the double click. The
  // setlist choice goes with them, except during a song step or choice: disabling it and
  // back lays out every one of its options (hundreds of setlists in a big library) at each
  // tap, and a choice made meanwhile is ignored like every action while busy, after which the
  // choice shows the active setlist again.
  function lockControls() {
    // The engine leaves out the song buttons (all songs of a big library) by itself.
    const selector = page.stage
      ? 'button:not(.song-button):not([data-busy-free])'
      : 'button:not(.song-button):not([data-busy-free]), #setSelect';
    for (const control of doc.querySelectorAll(selector)) {
      if (!control.disabled && !control.hasAttribute('data-busy-free')) {
        if (control === doc.activeElement) {
          screen.heldFocus = control; // It gets the focus back when the action is done.
        }
        control.disabled = true;
        screen.locked.push(control);
      }
    }
  }

  // The controls the lock disabled, kept in a list: a search of the whole page for them costs
  // as much as the page is big (every song's row), at every render.
  function unlockControls() {
    for (const control of screen.locked) {
      control.disabled = false;
    }
    screen.locked.length = 0;
  }

  function writeTitle(element, song, text) {
    if (
      song &&
      root.MorvelPresentation &&
      typeof root.MorvelPresentation.markTitle === 'function'
    ) {
      root.MorvelPresentation.markTitle(element, song, { empty: NO_SONG });
    } else {
      element.textContent = text;
    }
  }

  // Writes `value` into the property `name` of `element` only when it holds another one: a
  // write of the same text still replaces the node's text and lays it out again.
  function put(element, name, value) {
    if (element[name] !== value) {
      element[name] = value;
    }
  }

  // The now section. A render while busy changes only the step buttons; after a step only the
  // titles and the meta line change.
  function renderNow(view) {
    writeTitle($('title'), view.song, view.title);
    const meta = $('songMeta');
    if (
      view.song &&
      root.MorvelPresentation &&
      typeof root.MorvelPresentation.songMeta === 'function'
    ) {
      root.MorvelPresentation.songMeta(view.song, meta);
    } else {
      put(meta, 'textContent', view.meta);
      put(meta, 'title', view.meta);
    }
    put($('nextTitle'), 'textContent', view.nextLine);
    put($('nextButtonTitle'), 'textContent', view.nextTitle);
    put($('next'), 'title', view.nextHint);
    put($('previous'), 'disabled', view.previousDisabled);
    put($('next'), 'disabled', view.nextDisabled);
    put($('openLyrics'), 'disabled', view.lyricsDisabled);
    doc.body.classList.toggle('first-run', view.firstRun);
    put($('firstLibrary'), 'hidden', !view.firstRun);
    put($('emptySet'), 'hidden', !view.emptySet);
  }

  // The setlist choice. A snapshot shares an unchanged list of setlists with the one before
  // it, so a step looks at the list's options only when the list is another one; and the
  // choice is written only when it differs: each write lays the choice out again, with
  // all its options.
  function renderSets(data) {
    const select = $('setSelect');
    const sets = data && Array.isArray(data.sets) ? data.sets : null;
    if (sets === null || sets !== screen.setsShown) {
      screen.setsShown = sets;
      const options = setOptions(data);
      const key = JSON.stringify(options.map((option) => [option.value, option.label]));
      if (key !== screen.keys.sets) {
        screen.keys.sets = key;
        select.replaceChildren(
          ...options.map((option) => {
            const element = doc.createElement('option');
            element.value = option.value;
            element.textContent = option.label;
            return element;
          }),
        );
      }
    }
    // At every render, so a refused choice falls back to the setlist that is really active.
    const active = activeSet(data);
    put(select, 'value', active && typeof active.id === 'string' ? active.id : '');
  }

  function songRowElement(row) {
    const item = doc.createElement('div');
    item.setAttribute('role', 'listitem');
    if (row.kind === 'break') {
      item.className = row.pause ? 'song-break pause' : 'song-break';
      const label = doc.createElement('span');
      label.className = 'song-break-label';
      label.textContent = row.text;
      item.append(label);
      return item;
    }
    item.className = 'song-item';
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'song-button';
    button.classList.toggle('missing', row.missing);
    button.disabled = row.missing;
    button.dataset.id = row.id;
    button.dataset.index = String(row.index);
    const place = doc.createElement('span');
    place.className = 'song-place';
    place.textContent = String(row.place);
    const title = doc.createElement('span');
    title.className = 'song-title';
    writeTitle(title, row.song, row.title);
    button.append(place, title);
    markSong(button, row.active, row.next);
    item.append(button);
    return item;
  }

  // The marks of the current song (active) and of the one after it (next, with its tag).
  function markSong(button, active, next) {
    button.classList.toggle('active', active);
    button.classList.toggle('next', next);
    if (active) {
      button.setAttribute('aria-current', 'true');
    } else {
      button.removeAttribute('aria-current');
    }
    const tag = button.querySelector('.song-tag');
    if (next && !tag) {
      const added = doc.createElement('span');
      added.className = 'song-tag';
      added.textContent = 'HIERNA';
      button.append(added);
    } else if (!next && tag) {
      tag.remove();
    }
  }

  // The list's entries in blocks of SONG_CHUNK: a row whose marks change makes the engine
  // walk the blocks and the rows of its own block only, not every row of a big library.
  function songChunks(items) {
    const chunks = [];
    for (let start = 0; start < items.length; start += SONG_CHUNK) {
      const chunk = doc.createElement('div');
      chunk.className = 'song-chunk';
      chunk.setAttribute('role', 'none'); // The entries stay the list's items.
      chunk.append(...items.slice(start, start + SONG_CHUNK));
      chunks.push(chunk);
    }
    return chunks;
  }

  // The entry after `item` in the list, across the blocks; null after the last.
  function entryAfter(item) {
    if (item.nextElementSibling) {
      return item.nextElementSibling;
    }
    const chunk =
      item.parentElement && item.parentElement.classList.contains('song-chunk')
        ? item.parentElement.nextElementSibling
        : null;
    return chunk ? chunk.firstElementChild : null;
  }

  // The parts of a snapshot the song list's rows are made of, apart from which one is
  // current. The snapshots of one page share the parts that did not change (the bridge
  // freezes them), so the same parts make the same rows.
  function songListParts(data) {
    return data
      ? [data.active_set, data.sets, data.playback_songs, data.songs, data.display_songs]
      : [];
  }

  // The song list is rebuilt when its rows changed (songs, titles, breaks, colour marks);
  // otherwise a step only moves the marks of the rows that lose or gain them, so the engine
  // lays out two or three rows instead of every song's.
  function renderSongs(data) {
    const parts = songListParts(data);
    const sameParts =
      screen.keys.songs !== null &&
      parts.length === screen.songParts.length &&
      parts.every((part, i) => part === screen.songParts[i]);
    screen.songParts = parts;
    if (!sameParts) {
      const rows = songRows(data);
      const key = JSON.stringify(
        rows.map((row) =>
          row.kind === 'break'
            ? [row.text, row.pause]
            : [row.id, row.title, row.song ? row.song.source_fields : null],
        ),
      );
      screen.songCount = rows.filter((row) => row.kind === 'song').length;
      if (key !== screen.keys.songs) {
        screen.keys.songs = key;
        const items = rows.map(songRowElement);
        $('songs').replaceChildren(...songChunks(items));
        screen.songButtons = items
          .filter((item, i) => rows[i].kind === 'song')
          .map((item) => item.firstElementChild);
        screen.songTitles = screen.songButtons.map((button) => button.querySelector('.song-title'));
        fitTitlesSoon();
        const placed = rows.filter((row) => row.kind === 'song');
        screen.marked = [
          placed.findIndex((row) => row.active),
          placed.findIndex((row) => row.next),
        ];
        return;
      }
    }
    const current = currentIndex(data, screen.songCount);
    const next = nextIndex(screen.songCount, current);
    const buttons = screen.songButtons;
    // Only the rows that held a mark and those that get one: the others keep theirs.
    const rows = new Set(
      [...screen.marked, current, next].filter(
        (index) => index !== null && index >= 0 && index < buttons.length,
      ),
    );
    const moved = [];
    for (const index of rows) {
      const button = buttons[index];
      const active = index === current;
      const marked = index === next && !active;
      if (
        button.classList.contains('active') !== active ||
        button.classList.contains('next') !== marked
      ) {
        markSong(button, active, marked);
        moved.push(index);
      }
    }
    screen.marked = [current, next];
    if (moved.length > 0) {
      fitTitlesSoon(moved);
    }
  }

  // A song title is cut with an ellipsis only where its row is too narrow for it ("cut"). The
  // engine gives every cut title a box of its own that each layout and each scroll of the page
  // walks: with every title of a big library cut, a step cost milliseconds for them. Reads the
  // titles first and then writes, so the list is laid out once; the titles of a list out of
  // sight keep their marks until it shows (its size changes then).
  function fitTitles(titles) {
    if (titles.length === 0 || $('songs').getClientRects().length === 0) {
      return;
    }
    const long = titles.map((title) => title.scrollWidth > title.clientWidth);
    // A title whose mark stays as it is is left untouched.
    titles.forEach((title, i) => title.classList.toggle('cut', long[i]));
  }

  // fitTitles before the next frame is drawn, of every title or of those at `places` (the rows
  // whose marks moved: the current one is bolder, the next one has the tag beside it). The
  // engine lays the list out for it then, as the frame would; it lays out again only a row
  // whose mark changed.
  function fitTitlesSoon(places) {
    const asked = screen.fitDue !== null;
    if (places === undefined || screen.fitDue === 'all') {
      screen.fitDue = 'all';
    } else {
      screen.fitDue = new Set([...(screen.fitDue || []), ...places]);
    }
    if (!asked) {
      root.requestAnimationFrame(() => {
        const due = screen.fitDue;
        screen.fitDue = null;
        fitTitles(
          due === 'all'
            ? screen.songTitles
            : [...due].map((place) => screen.songTitles[place]).filter(Boolean),
        );
      });
    }
  }

  // The titles are fitted again whenever the room for them or their size may have changed:
  // the list's width (the window, the screen shown again) and the list's font (a setting, a
  // pinch), which need not change the rows' height.
  function fitTitlesOnChange() {
    if (typeof root.ResizeObserver === 'function') {
      new root.ResizeObserver(() => fitTitles(screen.songTitles)).observe($('songs'));
    }
    const style = doc.documentElement.style;
    let font = style.getPropertyValue('--list-font');
    if (typeof root.MutationObserver === 'function') {
      new root.MutationObserver(() => {
        const now = style.getPropertyValue('--list-font');
        if (now !== font) {
          font = now;
          fitTitlesSoon();
        }
      }).observe(doc.documentElement, { attributes: true, attributeFilter: ['style'] });
    }
  }

  // When the current song changed (a step, a click, another device), its row comes into
  // view: only as far as needed, and not when following the leader has placed it already.
  function revealCurrent(data, placed) {
    const key = data ? JSON.stringify([data.active_set, data.current_index, data.current]) : null;
    if (key === screen.keys.current) {
      return;
    }
    screen.keys.current = key;
    screen.songMoved = true;
    // With no current song (a setlist just chosen) its first song comes into view instead.
    const row = currentRow() || screen.songButtons.find((button) => !button.disabled) || null;
    if (row && !placed) {
      screen.revealUntil = Date.now() + REVEAL_SETTLE_MS;
      keepInView(row);
      // Once more when the frame is drawn: a title of another length changes the now
      // section's height, which moves the list under it.
      root.requestAnimationFrame(() => {
        if (row.isConnected && (row.classList.contains('active') || !currentRow())) {
          keepInView(row);
        }
      });
    }
  }

  // The song rows that follow `row` in the list (breaks between them left out), at most
  // `count`.
  function rowsAfter(row, count) {
    const found = [];
    const item = row.closest('.song-item');
    for (
      let next = item && entryAfter(item);
      next && found.length < count;
      next = entryAfter(next)
    ) {
      const button = next.querySelector('.song-button');
      if (button) {
        found.push(button);
      }
    }
    return found;
  }

  // Scrolls the window as little as needed to show `row` between the sticky top of the main
  // screen and the dock, and with it the two song rows after it, or the one, as far as they
  // fit: what comes next stays in view.
  function keepInView(row) {
    const margin = 8;
    const box = row.getBoundingClientRect();
    const top = $('now').getBoundingClientRect().bottom + margin;
    const bottom =
      (root.innerHeight || doc.documentElement.clientHeight) -
      $('dock').getBoundingClientRect().height -
      margin;
    let end = box.bottom;
    for (const next of rowsAfter(row, NEXT_ROWS_SHOWN)) {
      const nextBottom = next.getBoundingClientRect().bottom;
      if (nextBottom - box.top > bottom - top) {
        break;
      }
      end = nextBottom;
    }
    if (box.top < top || box.bottom - box.top > bottom - top) {
      root.scrollBy(0, box.top - top);
    } else if (end > bottom) {
      root.scrollBy(0, end - bottom);
    }
  }

  // The sticky top of the main screen (header, now section) and the dock at the bottom, as
  // --stage-height and --dock-height: the panel, the reader and the dialogs end above the
  // dock, and a row brought into view clears both. When the dock grows (a notice came), the
  // current row it would cover moves up.
  function trackLayout() {
    const style = doc.documentElement.style;
    const dock = $('dock');
    const now = $('now');
    const keep = () => {
      const dockHeight = dock.getBoundingClientRect().height;
      const stage = now.getClientRects().length > 0 ? now.getBoundingClientRect().bottom : 0;
      const before = style.getPropertyValue('--dock-height');
      style.setProperty('--dock-height', `${Math.ceil(dockHeight)}px`);
      style.setProperty('--stage-height', `${Math.ceil(Math.max(0, stage))}px`);
      if (before !== style.getPropertyValue('--dock-height')) {
        // What the user just used (the focused control) or, on the main screen, the current
        // row, stays clear of the grown dock.
        const focused =
          doc.activeElement && doc.activeElement !== doc.body ? doc.activeElement : lastPointed;
        const row = workspaces.isOpen() ? null : currentRow();
        const limit = (root.innerHeight || doc.documentElement.clientHeight) - dockHeight;
        if (focused && !dock.contains(focused) && focused.getBoundingClientRect().bottom > limit) {
          focused.scrollIntoView({ block: 'nearest' });
        }
        // The row after it counts too: a notice never covers the next song.
        const lowest = row ? rowsAfter(row, 1)[0] || row : null;
        if (lowest && lowest.getBoundingClientRect().bottom > limit) {
          keepInView(row);
        }
      }
    };
    // Not every engine focuses a button on a click: the control last pressed stands in.
    let lastPointed = null;
    doc.addEventListener(
      'pointerdown',
      (event) => {
        lastPointed =
          event.target instanceof root.Element
            ? event.target.closest('button, input, select, textarea')
            : null;
      },
      true,
    );
    const settle = () => {
      const row = currentRow();
      if (row && Date.now() < screen.revealUntil && !workspaces.isOpen()) {
        keepInView(row);
      }
    };
    if (typeof root.ResizeObserver === 'function') {
      const observer = new root.ResizeObserver(() => {
        keep();
        settle();
      });
      observer.observe(dock);
      observer.observe(now);
      observer.observe($('main')); // Grows or shrinks with everything above the list.
    }
    root.addEventListener('resize', keep);
    keep();
  }

  function renderDevice(data) {
    const identity = data && isObject(data.identity) ? data.identity : null;
    const key = JSON.stringify(identity);
    if (key !== screen.keys.device) {
      screen.keys.device = key;
      $('deviceName').value = identity && typeof identity.name === 'string' ? identity.name : '';
      $('deviceLine').textContent = deviceLine(identity);
      $('firstDevice').textContent =
        identity && identity.name ? `Dit apparaat: ${identity.name}` : '';
    }
    const link = $('link');
    link.checked =
      page.pendingLink !== undefined ? page.pendingLink : Boolean(data && data.sorvane_link);
  }

  function renderMain() {
    const data = page.data;
    renderNow(mainView(data, page.busy));
    renderSets(data);
    renderSongs(data);
    const followed = Boolean(
      presentation &&
      typeof presentation.followList === 'function' &&
      data &&
      presentation.followList(data),
    );
    revealCurrent(data, followed);
    renderDevice(data);
    $('saveDeviceName').disabled = data === null;
    doc.body.classList.toggle('busy', page.busy);
  }

  // The reader is an area too; a main-first render draws it at once while it is open.
  const readerArea = {
    render: (data) =>
      root.MorvelReader && root.MorvelReader.render && root.MorvelReader.render(data),
  };

  function renderReader() {
    if (readerOpen()) {
      try {
        readerArea.render(page.data);
      } catch (error) {
        console.error(error);
      }
    }
  }

  function renderAreas() {
    for (const area of areas) {
      if (area && typeof area.render === 'function') {
        try {
          area.render(page.data);
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  // --- The keyboard's focus ------------------------------------------------------------

  function usable(element) {
    return (
      Boolean(element) &&
      element.isConnected &&
      !element.disabled &&
      !element.hidden &&
      !element.closest('[inert]') &&
      element.getClientRects().length > 0
    );
  }

  function readerOpen() {
    const reader = root.MorvelReader;
    return Boolean(reader && typeof reader.isOpen === 'function' && reader.isOpen());
  }

  // Nothing over the main screen: no panel, reader or dialog.
  function mainScreenFree() {
    return !workspaces.isOpen() && !readerOpen() && !dialogOpen();
  }

  // The current song's row: the one the list marked last, which is the only row marked
  // active (renderSongs moves the mark).
  function currentRow() {
    const marked = screen.songButtons[screen.marked[0]];
    return marked && marked.classList.contains('active') ? marked : null;
  }

  // The first control of `scope` that can take the focus.
  function firstUsable(scope, selector) {
    return Array.from(scope.querySelectorAll(selector)).find(usable) || null;
  }

  // Where the focus goes when the control `lost` went disabled or away: inside what is open
  // (a dialog, the reader, the panel) the nearest control that can take it, on the main
  // screen the current song.
  function focusFallback(lost) {
    const dialog = doc.querySelector('dialog.page-dialog[open]');
    if (dialog) {
      return firstUsable(dialog, 'textarea, input') || firstUsable(dialog, 'button');
    }
    if (readerOpen()) {
      return doc.getElementById('readerBody');
    }
    if (workspaces.isOpen()) {
      const panel = $('panel');
      for (
        let scope = lost && lost.isConnected ? lost.parentElement : null;
        scope && panel.contains(scope);
        scope = scope.parentElement
      ) {
        const near = firstUsable(scope, 'button, select, input');
        if (near) {
          return near;
        }
      }
      return firstUsable(panel, '.tab[aria-selected="true"]') || firstUsable(panel, '.tab');
    }
    const row = currentRow();
    return usable(row) ? row : usable($('next')) ? $('next') : null;
  }

  // After a render outside an action: the focus moves with the current song when the song
  // moved while it was on the song list, a step button or nowhere (so Enter or Space never
  // chooses the song before again); it comes back to the control the busy lock took it from;
  // and a control that went disabled or away hands it to the nearest one that can take it.
  // Never scrolls: the list's placement shows the current row.
  function settleFocus() {
    const at = doc.activeElement;
    const nowhere = !at || at === doc.body || at === doc.documentElement;
    const held = screen.heldFocus;
    const pressed = Date.now() - screen.pressedAt < PRESSED_MS ? screen.pressed : null;
    const was = nowhere ? held || screen.lastFocus || pressed : at;
    const moved = screen.songMoved;
    screen.heldFocus = null;
    screen.songMoved = false;
    let target = null;
    if (
      moved &&
      mainScreenFree() &&
      (!was ||
        !was.isConnected ||
        was.classList.contains('song-button') ||
        was === $('next') ||
        was === $('previous'))
    ) {
      target = usable(currentRow()) ? currentRow() : null;
    } else if (nowhere && held) {
      target = usable(held) ? held : focusFallback(held);
    } else if (!nowhere && !usable(at)) {
      target = focusFallback(at);
    } else if (nowhere && was && !usable(was)) {
      target = focusFallback(was);
    }
    if (target && target !== at) {
      target.focus({ preventScroll: true });
    }
    if (target) {
      screen.pressed = null;
    }
    const focused = doc.activeElement;
    screen.lastFocus =
      focused && focused !== doc.body && focused !== doc.documentElement ? focused : null;
  }

  // `mainFirst`: the main screen and an open reader now, the other areas after the frame
  // that shows them (areasAfterFrame); a later whole render takes the areas along.
  function render(mainFirst = false) {
    if (screen.rendering) {
      screen.renderAgain = true; // An area asked from inside a render: once more afterwards.
      return;
    }
    screen.rendering = true;
    try {
      do {
        screen.renderAgain = false;
        unlockControls();
        renderMain();
        if (mainFirst) {
          renderReader();
          areasAfterFrame();
        } else if (stepHoldsAreas()) {
          // The areas come with the step's answer, after its frame (areasAfterFrame).
        } else {
          screen.areasDue = false;
          renderAreas();
        }
        if (!screen.started || page.busy) {
          lockControls();
        }
      } while (screen.renderAgain);
      if (screen.started && !page.busy) {
        settleFocus();
      }
    } finally {
      screen.rendering = false;
    }
  }

  // Whether a render while a song step or choice runs leaves the areas as they are. While
  // nothing covers the main screen, all they would change at the tap is the busy state of
  // their controls, which are out of sight in the panel or buttons that the lock disables all
  // the same; the answer renders them right after its frame. Rendering them at the tap as well
  // builds their parts twice per step and locks the song editor's text and back. Areas still
  // due from the step before come now, as they did.
  function stepHoldsAreas() {
    return page.busy && page.stage && !screen.areasDue && mainScreenFree();
  }

  // The areas held back by a main-first render come with a whole render in the frame after
  // the one that shows the main screen (a frame's callbacks run before its style, layout and
  // paint); the main screen finds nothing more to change then. A hidden window draws no
  // frames, so a timer renders them at the latest.
  function areasAfterFrame() {
    if (screen.areasDue) {
      return;
    }
    screen.areasDue = true;
    const run = () => {
      if (screen.areasDue) {
        // Else a whole render took them along.
        render();
      }
    };
    root.requestAnimationFrame(() => root.requestAnimationFrame(run));
    root.setTimeout(run, AREAS_LATEST_MS);
  }

  // --- The song list, buttons and keys -------------------------------------------------

  function isCurrentAt(id, index) {
    const data = page.data;
    const length = playingOrder(data).ids.length;
    return Boolean(data) && data.current === id && currentIndex(data, length) === index;
  }

  function openReader() {
    if (root.MorvelReader && typeof root.MorvelReader.open === 'function') {
      root.MorvelReader.open();
    }
  }

  async function songClicked(id, index) {
    const click = { id, index, time: Date.now(), done: null };
    const first = screen.lastClick;
    if (isDoubleClick(first, click)) {
      screen.lastClick = null;
      const selected = await first.done;
      if (selected && isCurrentAt(id, index) && !workspaces.isOpen()) {
        openReader();
      }
      return;
    }
    screen.lastClick = click;
    let resolve;
    click.done = new Promise((settle) => {
      resolve = settle;
    });
    const answer = await action('song/select', { id, index }, { mainFirst: true });
    resolve(answer !== undefined);
  }

  function textFieldFocused() {
    const element = doc.activeElement;
    if (!element) {
      return false;
    }
    if (
      element.isContentEditable ||
      element.tagName === 'TEXTAREA' ||
      element.tagName === 'SELECT'
    ) {
      return true;
    }
    return (
      element.tagName === 'INPUT' &&
      !['button', 'checkbox', 'radio', 'range', 'submit'].includes(element.type)
    );
  }

  function dialogOpen() {
    const confirmation = $('outputConfirmation');
    if (confirmation && !confirmation.hidden) {
      return true;
    }
    return Boolean(doc.querySelector('dialog[open]'));
  }

  function escape() {
    for (const area of areas) {
      if (area && typeof area.escape === 'function' && area.escape()) {
        return;
      }
    }
    if (noticeShown()) {
      notice('');
      return;
    }
    const reader = root.MorvelReader;
    if (reader && typeof reader.escape === 'function' && reader.escape()) {
      return;
    }
    workspaces.close();
  }

  function keyDown(event) {
    if (event.key === 'Escape') {
      escape();
      return;
    }
    // Space with nothing focused would scroll the main screen away from the current song: it
    // puts the focus on the current song instead.
    const at = doc.activeElement;
    if (event.key === ' ' && (!at || at === doc.body) && mainScreenFree()) {
      event.preventDefault();
      const row = currentRow();
      if (usable(row)) {
        row.focus({ preventScroll: true });
      }
      return;
    }
    const focus = {
      panelOpen: workspaces.isOpen(),
      dialogOpen: dialogOpen(),
      readerOpen: readerOpen(),
      textField: textFieldFocused(),
    };
    if (heldScrollKey(event, focus)) {
      event.preventDefault();
      return;
    }
    const step = arrowStep(event, focus);
    if (step !== 0) {
      event.preventDefault();
      action('song/step', { direction: step }, { mainFirst: true });
    }
  }

  function bindMainScreen() {
    $('songs').addEventListener('click', (event) => {
      const button = event.target.closest('.song-button');
      if (button && !button.disabled) {
        songClicked(button.dataset.id, Number(button.dataset.index));
      }
    });
    // Enter or Space on the current song (a foot pedal, the keyboard) leaves it as it is: the
    // song is chosen already, and choosing it again would send its cues once more or, twice,
    // open the reader.
    for (const type of ['keydown', 'keyup']) {
      $('songs').addEventListener(type, (event) => {
        if (
          (event.key === 'Enter' || event.key === ' ') &&
          event.target.classList.contains('song-button') &&
          event.target.classList.contains('active')
        ) {
          event.preventDefault();
        }
      });
    }
    $('previous').addEventListener('click', () =>
      action('song/step', { direction: -1 }, { mainFirst: true }),
    );
    $('next').addEventListener('click', () =>
      action('song/step', { direction: 1 }, { mainFirst: true }),
    );
    $('openLyrics').addEventListener('click', openReader);
    $('noticeClose').addEventListener('click', () => notice(''));
    $('setSelect').addEventListener('change', (event) =>
      action('set/select', { id: event.target.value }),
    );
    $('openLibrary').addEventListener('click', () => {
      workspaces.open('library');
      const search = $('songSearch');
      if (search) {
        search.focus();
      }
    });
    $('settings').addEventListener('click', () => workspaces.open('settings'));
    $('link').addEventListener('change', (event) => {
      if (page.busy) {
        render(); // Ignored like every action while busy: show the stored value again.
        return;
      }
      const enabled = event.target.checked;
      action('link/set', { enabled });
      page.pendingLink = enabled; // After the action took busy (synchronously): it shows now.
      render();
    });
    $('saveDeviceName').addEventListener('click', async () => {
      const answer = await action('device/rename', { name: cleanText($('deviceName').value, 40) });
      if (answer !== undefined) {
        screen.keys.device = null;
        render();
        notice(RENAMED);
      }
    });
    doc.addEventListener('keydown', keyDown);
    // A focused control that goes disabled or away loses the focus to nothing, sometimes only
    // after the render that did it: it is handed on then.
    doc.addEventListener('focusout', (event) => {
      const lost = event.target;
      if (event.relatedTarget || !(lost instanceof root.Element)) {
        return;
      }
      root.setTimeout(() => {
        const at = doc.activeElement;
        if ((!at || at === doc.body) && !usable(lost) && screen.started && !page.busy) {
          const target = focusFallback(lost);
          if (target) {
            target.focus({ preventScroll: true });
          }
        }
      }, 0);
    });
    doc.addEventListener(
      'pointerdown',
      (event) => {
        const control =
          event.target instanceof root.Element
            ? event.target.closest('button, input, select')
            : null;
        screen.pressed = control;
        screen.pressedAt = Date.now();
      },
      true,
    );
    root.addEventListener('morvel-wake', () => {
      refresh();
      syncNow();
    });
    // The browser client's library changed under the page (a followed song, another window).
    root.addEventListener('morvel-library', () => refresh());
    root.addEventListener('morvel-song-colors-changed', () => {
      screen.keys.songs = null;
      render();
    });
    root.addEventListener('online', syncNow);
    root.addEventListener('show-network', syncNow);
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'visible') {
        syncNow();
      }
    });
  }

  // --- Start ----------------------------------------------------------------------------

  const ctx = Object.freeze({
    api,
    action,
    data: () => page.data,
    busy: () => page.busy,
    render: () => render(),
    refresh,
    adopt,
    notice,
    get workspaces() {
      return workspaces;
    },
    invoke: (command, args) =>
      native ? native.invoke(command, args) : Promise.reject('De app-koppeling ontbreekt'),
    // The browser client installs MorvelWeb before it loads this script.
    desktop: !root.MorvelWeb,
    area: (name) => namedAreas.get(name) || null,
  });

  // The action wrapper for the scripts that come after the start (the personal member profile,
  // the GUI test hook), which reach show_api the way the areas do.
  root.MorvelPageActions = Object.freeze({ api: ctx.api });

  function createArea(global, name) {
    const init = root[global];
    if (typeof init !== 'function') {
      return;
    }
    try {
      const area = init(ctx) || null;
      areas.push(area);
      if (area) {
        namedAreas.set(name, area);
      }
    } catch (error) {
      // One broken area must not take the main screen down with it.
      console.error(error);
    }
  }

  async function start() {
    if (root.MorvelDetailsAccordion) {
      root.MorvelDetailsAccordion.init(doc);
    }
    workspaces = root.initWorkspaces();
    if (root.MorvelPresentation && typeof root.MorvelPresentation.init === 'function') {
      try {
        presentation = root.MorvelPresentation.init(ctx) || {};
      } catch (error) {
        console.error(error);
      }
    }
    bindMainScreen();
    trackLayout();
    fitTitlesOnChange();
    const mirror = root.MorvelActivity;
    if (mirror) {
      mirror.start((path, body) => native.showApi(path, body));
    }
    for (const [global, name] of AREA_GLOBALS) {
      createArea(global, name);
    }
    if (root.MorvelReader) {
      areas.push(readerArea);
    }
    render(); // Every button stays disabled until the first state.

    try {
      // On the desktop the router fills in the name, platform and model itself.
      const answer = await api('device/initialize', { name: '', platform: '', model: '' });
      page.data = snapshotOf(answer) || (isObject(answer) ? answer : null);
      screen.started = page.data !== null;
      doc.body.classList.remove('starting');
      render();
      doc.body.dataset.ready = 'true';
      showRecovery();
      // The browser client has a member profile of its own (its setlist-member-profile.js),
      // which it starts with the same page hooks.
      if (ctx.desktop) {
        startMemberProfile();
      } else if (root.MorvelWeb && typeof root.MorvelWeb.startMemberProfile === 'function') {
        root.MorvelWeb.startMemberProfile({
          api,
          errorText: (error) => (native ? native.errorText(error) : String(error)),
        }).then(
          (profile) => {
            root.MorvelSetlistProfile = profile;
          },
          () => notice('Persoonlijk profiel is niet beschikbaar.'),
        );
      }
    } catch (error) {
      notice(native ? native.errorText(error) : String(error));
      doc.body.dataset.ready = 'error';
    }
  }

  // After the window loaded the page again (its drawing process had ended), the notice line
  // says so and whether output stayed on; the state itself is the application's, unchanged.
  async function showRecovery() {
    if (!/[?&]recovered=/.test(root.location.search)) {
      return;
    }
    let armed = null;
    try {
      const status = await api('output/status');
      armed = isObject(status) ? status.armed === true : null;
    } catch (ignored) {
      armed = null;
    }
    doc.body.dataset.recovered = 'true';
    // Kept until closed or replaced: a musician may look up only later.
    notice(recoveryText(root.location.search, armed), true);
  }

  // The personal member profile, loaded once the first state is there.
  function startMemberProfile() {
    const failed = () => notice('Persoonlijk profiel is niet beschikbaar.');
    const script = doc.createElement('script');
    script.src = 'setlist-member-profile.js';
    script.onerror = failed;
    script.onload = () => {
      root.MorvelSetlistMemberProfile.start({
        api,
        errorText: (error) => (native ? native.errorText(error) : String(error)),
      }).then((profile) => {
        root.MorvelSetlistProfile = profile;
      }, failed);
    };
    doc.head.append(script);
  }

  // The display preferences of this device as one value, for the member profile and the
  // assistant; the presentation helpers own them.
  root.MorvelSetlistPreferences = Object.freeze({
    profile: () => (presentation && presentation.profile ? presentation.profile() : {}),
    applyProfile: (value, member) => {
      if (presentation && presentation.applyProfile) {
        presentation.applyProfile(value, member);
        render();
      }
    },
  });

  // Deferred scripts have all run before DOMContentLoaded; the areas' globals exist then,
  // also those of the scripts loaded after this one. (While deferred scripts run the
  // document is already "interactive"; "load" catches a start after DOMContentLoaded.)
  let startCalled = false;
  const startOnce = () => {
    if (!startCalled) {
      startCalled = true;
      start();
    }
  };
  if (doc.readyState === 'complete') {
    startOnce();
  } else {
    doc.addEventListener('DOMContentLoaded', startOnce, { once: true });
    root.addEventListener('load', startOnce, { once: true });
  }
})(typeof window !== 'undefined' ? window : globalThis);
