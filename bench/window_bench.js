// The page side of the benchmark of the real window (window_bench.sh puts flow-kit.js before
// it): on the show library, RUNS "state" round trips through the page's bridge, then RUNS
// taps on "VOLGENDE", each timed from the click until the next song's title has been drawn;
// first with the library's active setlist, then with "Alle nummers" (every song a button in
// the list). Of each tap also the click's own handling (the busy render) and the time from the
// next title's arrival in the page to its frame, split into the wait for the frame (to its
// callbacks) and its drawing (the style, layout and paint after them); and the tap's way in
// between (below, `split`). The times, in milliseconds, go to result.json as notes; the
// router's times of the same calls come from the application's standard error.
runFlow(async (t) => {
  const RUNS = window.MORVEL_BENCH_RUNS || 50;
  // Right after start the router is slower for a while (its caches fill, the first sync
  // rounds run); the figures are of the page in use.
  const WARM_UP = 10;
  await window.morvel.invoke('qa_window', { action: 'show' });
  await t.until(() => document.visibilityState === 'visible', 'the window to show');
  await t.settle();

  // After the frame in which `ready()` first holds has been drawn: the frame's callbacks
  // run before its style, layout and paint, and a message posted from one is handled after
  // them.
  // Answers {seen, called, end}: when `ready()` was first found to hold, when the callbacks of
  // its frame ran, and when that frame was drawn.
  const drawn = (ready) =>
    new Promise((resolve, reject) => {
      const title = document.getElementById('title');
      let seen = 0;
      const afterFrame = () => {
        seen = performance.now();
        window.requestAnimationFrame(() => {
          const called = performance.now();
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve({ seen, called, end: performance.now() });
          channel.port2.postMessage(null);
        });
      };
      if (ready()) {
        afterFrame();
        return;
      }
      const timeout = window.setTimeout(() => {
        observer.disconnect();
        reject(new Error('timed out waiting for the next title'));
      }, 10000);
      const observer = new MutationObserver(() => {
        if (ready()) {
          observer.disconnect();
          window.clearTimeout(timeout);
          afterFrame();
        }
      });
      observer.observe(title, { childList: true, characterData: true, subtree: true });
    });

  async function roundTrips(name) {
    const times = [];
    for (let i = 0; i < WARM_UP + RUNS; i++) {
      const start = performance.now();
      await window.MorvelNative.showApi('state');
      if (i >= WARM_UP) {
        times.push(performance.now() - start);
      }
    }
    t.note(`${name}.state_ms`, times);
  }

  // The page at rest, as between two songs of a show: no action runs and the setlist's
  // timing line (which asks native code for the plan after every step) has its answer.
  const atRest = () =>
    t.until(
      () =>
        !document.body.classList.contains('busy') &&
        !(t.$('#setTimingTotal') && t.text('#setTimingTotal') === 'Speelduur berekenen…'),
      'the page at rest',
    );

  // Marks of one tap inside the page's own path, read without touching the page's scripts:
  // the bridge writes each call's text with JSON.stringify right before it posts it to native
  // code, and reads each answer with JSON.parse as it arrives (the step's answer is the first
  // snapshot parsed after the step went out).
  const marks = { armed: false, sent: 0, arrived: 0, parsed: 0 };
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  JSON.stringify = function (value, ...rest) {
    const text = stringify.call(JSON, value, ...rest);
    if (
      marks.armed &&
      marks.sent === 0 &&
      value &&
      value.command === 'show_api' &&
      value.args &&
      value.args.path === 'song/step'
    ) {
      marks.sent = performance.now();
    }
    return text;
  };
  JSON.parse = function (text, ...rest) {
    const arrived = performance.now();
    const value = parse.call(JSON, text, ...rest);
    if (
      marks.armed &&
      marks.sent !== 0 &&
      marks.arrived === 0 &&
      typeof text === 'string' &&
      text.startsWith('{"state"')
    ) {
      marks.arrived = arrived;
      marks.parsed = performance.now();
    }
    return value;
  };

  // The time the main screen's render spends in the calls that make the engine lay the page
  // out at once (and scroll it) rather than in the frame, after the step's answer came.
  const forced = { ms: 0 };
  for (const [proto, method] of [
    [Element.prototype, 'getBoundingClientRect'],
    [Element.prototype, 'getClientRects'],
    [HTMLElement.prototype, 'focus'],
    [window, 'scrollBy'],
  ]) {
    const original = proto[method];
    proto[method] = function (...args) {
      const t0 = performance.now();
      try {
        return original.apply(this, args);
      } finally {
        if (marks.armed && marks.arrived !== 0) {
          forced.ms += performance.now() - t0;
        }
      }
    };
  }

  async function taps(name) {
    const times = [];
    const busy = [];
    const frames = [];
    const waits = [];
    const draws = [];
    // Per tap: click to the call leaving, the call leaving to its answer's arrival (native
    // code's whole part, the router's time in it), the answer's parse, the answer's arrival to
    // the main screen rendered (apply, freeze, render), and the two frame steps; besides,
    // when the busy render's frame was drawn and whether the step scrolled the window.
    const scrolled = [];
    const split = { forced: [], busyframe: [], send: [], native: [], parse: [], render: [] };
    const next = document.getElementById('next');
    for (let i = 0; i < WARM_UP + RUNS; i++) {
      // The step before renders the areas only after its frame, and the timing line asks for
      // its plan then: first those frames, then the plan's answer.
      await t.settle();
      await atRest();
      await t.settle();
      const expected = t.text('#nextButtonTitle');
      forced.ms = 0;
      Object.assign(marks, { armed: true, sent: 0, arrived: 0, parsed: 0 });
      const scrollY = window.scrollY;
      const start = performance.now();
      next.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
      next.click();
      const clicked = performance.now();
      // When the busy render's frame has been drawn: the page's thread is held by it until
      // then, and an answer that comes meanwhile waits for it.
      let busyDrawn = 0;
      window.requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          busyDrawn = performance.now();
        };
        channel.port2.postMessage(null);
      });
      const { seen, called, end } = await drawn(() => t.text('#title') === expected);
      marks.armed = false;
      if (i >= WARM_UP) {
        times.push(end - start);
        busy.push(clicked - start);
        frames.push(end - seen);
        waits.push(called - seen);
        draws.push(end - called);
        // Not drawn before the next title's frame: no figure for this tap.
        split.busyframe.push(busyDrawn > 0 ? busyDrawn - start : null);
        scrolled.push(window.scrollY !== scrollY ? 1 : 0);
        split.send.push(marks.sent - start);
        split.native.push(marks.arrived - marks.sent);
        split.parse.push(marks.parsed - marks.arrived);
        split.render.push(seen - marks.arrived);
        split.forced.push(forced.ms);
      }
    }
    for (const [part, values] of Object.entries(split)) {
      t.note(`${name}.${part}_ms`, values);
    }
    t.note(`${name}.scrolled`, scrolled);
    t.note(`${name}.tap_ms`, times);
    t.note(`${name}.busy_ms`, busy);
    t.note(`${name}.frame_ms`, frames);
    t.note(`${name}.wait_ms`, waits);
    t.note(`${name}.draw_ms`, draws);
  }

  t.note('warm_up', WARM_UP);
  await t.until(() => t.$$('#songs .song-button').length > 0, 'the song list');
  t.note('setlist.songs', t.$$('#songs .song-button').length);
  await roundTrips('setlist');
  await taps('setlist');

  await t.choose('#setSelect', '');
  await t.idle();
  await t.until(() => t.$$('#songs .song-button').length > 100, 'every song in the list');
  t.note('all.songs', t.$$('#songs .song-button').length);
  await roundTrips('all');
  await taps('all');
});
