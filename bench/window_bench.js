// The page side of the benchmark of the real window (window_bench.sh puts flow-kit.js before
// it): on the show library, RUNS "state" round trips through the page's bridge, then RUNS
// taps on "VOLGENDE", each timed from the click until the next song's title has been drawn;
// first with the library's active setlist, then with "Alle nummers" (every song a button in
// the list). Of each tap also the click's own handling (the busy render) and the time from the
// next title's arrival in the page to its frame, split into the wait for the frame (to its
// callbacks) and its drawing (the style, layout and paint after them). The times, in milliseconds, go to
// result.json as notes; the router's times of the same calls come from the application's
// standard error.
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
  const drawn = (ready) => new Promise((resolve, reject) => {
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
  const atRest = () => t.until(() => !document.body.classList.contains('busy') &&
    !(t.$('#setTimingTotal') && t.text('#setTimingTotal') === 'Speelduur berekenen…'), 'the page at rest');

  async function taps(name) {
    const times = [];
    const busy = [];
    const frames = [];
    const waits = [];
    const draws = [];
    const next = document.getElementById('next');
    for (let i = 0; i < WARM_UP + RUNS; i++) {
      await atRest();
      await t.settle();
      const expected = t.text('#nextButtonTitle');
      const start = performance.now();
      next.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
      next.click();
      const clicked = performance.now();
      const { seen, called, end } = await drawn(() => t.text('#title') === expected);
      if (i >= WARM_UP) {
        times.push(end - start);
        busy.push(clicked - start);
        frames.push(end - seen);
        waits.push(called - seen);
        draws.push(end - called);
      }
    }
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
