// `MorvelActivity`: the page's own copy of the application's six-hour idle pause, so the
// page can refuse work on its own while the application sleeps instead of asking native
// code first. User input wakes it and is reported as "activity/touch" (at most every 15 s,
// with one trailing report), and every 15 s it checks the idle time and asks
// "activity/status". When native code has no activity guard (it answers "Onbekende ..."),
// the mirror keeps only its own clock and stops asking, so it never floods the command
// bridge with calls that cannot succeed.
//
//   MorvelActivity.start((path, body) => MorvelNative.showApi(path, body));
//   if (MorvelActivity.sleeping) { ... }   await MorvelActivity.ready;
//   if (MorvelActivity.pending) { ... }    // a touch is still on its way
(function (root) {
  'use strict';

  const IDLE_LIMIT_MS = 21600000;
  const TOUCH_INTERVAL_MS = 15000;
  const CHECK_INTERVAL_MS = 15000;

  // The mirror without the page around it: the clock, timers, the body mark and the page
  // events come in through `env`, so it runs the same under a test clock.
  //   env.now() -> ms; env.setTimeout(fn, ms) / env.clearTimeout(id);
  //   env.setInterval(fn, ms); env.onChange(sleeping) (mark the page, send its event).
  function createMirror(env) {
    let caller = null;
    let guarded = true; // Whether native code answers the activity paths at all.
    let sleeping = false;
    let epoch = 0;
    let lastInput = env.now();
    let lastSent = -Infinity;
    let trailing = null;
    let nativeEpoch = null; // The last native epoch seen while awake.
    let ready = Promise.resolve();
    let pending = false; // Whether the touch of `ready` is still on its way.

    function change(toSleeping) {
      if (sleeping === toSleeping) {
        return;
      }
      sleeping = toSleeping;
      epoch += 1;
      env.onChange(sleeping);
    }

    function unknown(error) {
      const text = typeof error === 'string' ? error : String(error && error.message);
      return text.startsWith('Onbekend');
    }

    function send() {
      lastSent = env.now();
      if (!caller || !guarded) {
        return;
      }
      const call = Promise.resolve()
        .then(() => caller('activity/touch', {}))
        .then((answer) => {
          const seen = answer && typeof answer.epoch === 'number' ? answer.epoch : null;
          if (seen === null || sleeping) {
            return;
          }
          if (nativeEpoch !== null && seen !== nativeEpoch) {
            // Native code paused and resumed meanwhile: every listener must see that pause.
            change(true);
            change(false);
          }
          nativeEpoch = seen;
        })
        .catch((error) => {
          if (unknown(error)) {
            guarded = false;
          }
        })
        .finally(() => {
          if (ready === call) {
            pending = false; // No later touch was sent meanwhile.
          }
        });
      ready = call;
      pending = true;
    }

    function scheduleTrailing() {
      if (trailing !== null) {
        return;
      }
      const wait = Math.max(0, lastSent + TOUCH_INTERVAL_MS - env.now());
      trailing = env.setTimeout(() => {
        trailing = null;
        if (!sleeping && env.now() - lastInput < TOUCH_INTERVAL_MS) {
          send();
        }
      }, wait);
    }

    // User input (renew: it counts as input; force: report it now, not throttled).
    function touch(force, renew) {
      if (renew !== false) {
        lastInput = env.now();
      }
      const woke = sleeping;
      change(false);
      if (force || woke || env.now() - lastSent >= TOUCH_INTERVAL_MS) {
        if (trailing !== null) {
          env.clearTimeout(trailing);
          trailing = null;
        }
        send();
      } else {
        scheduleTrailing();
      }
    }

    function check() {
      if (env.now() - lastInput >= IDLE_LIMIT_MS) {
        change(true);
        return Promise.resolve();
      }
      if (!caller || !guarded || sleeping) {
        return Promise.resolve();
      }
      return Promise.resolve()
        .then(() => caller('activity/status', {}))
        .then((answer) => {
          if (answer && answer.sleeping === true) {
            change(true);
          }
        })
        .catch((error) => {
          if (unknown(error)) {
            guarded = false;
          }
        });
    }

    function start(command) {
      caller = command;
      env.setInterval(check, CHECK_INTERVAL_MS);
      touch(true, true);
    }

    return {
      start,
      touch,
      check,
      get sleeping() {
        return sleeping;
      },
      get epoch() {
        return epoch;
      },
      get ready() {
        return ready;
      },
      // False once the last touch has been answered: waiting for `ready` then changes nothing.
      get pending() {
        return pending;
      },
      get guarded() {
        return guarded;
      },
    };
  }

  // The mirror wired to the page: trusted input anywhere counts, the page becoming visible
  // or being shown again counts as a forced touch.
  function pageMirror(win) {
    const doc = win.document;
    const mirror = createMirror({
      now: () => Date.now(),
      setTimeout: (fn, ms) => win.setTimeout(fn, ms),
      clearTimeout: (id) => win.clearTimeout(id),
      setInterval: (fn, ms) => win.setInterval(fn, ms),
      onChange: (sleeping) => {
        doc.body.classList.toggle('idle', sleeping);
        win.dispatchEvent(new Event(sleeping ? 'morvel-idle' : 'morvel-wake'));
      },
    });
    const start = mirror.start;
    let listening = false;
    mirror.start = (command) => {
      if (!listening) {
        listening = true;
        const input = (event) => {
          if (event.isTrusted) {
            mirror.touch(false, true);
          }
        };
        for (const type of ['pointerdown', 'touchstart', 'keydown', 'wheel']) {
          doc.addEventListener(type, input, { capture: true, passive: true });
        }
        doc.addEventListener('visibilitychange', () => {
          if (doc.visibilityState === 'visible') {
            mirror.touch(true, true);
          }
        });
        // The first showing is the start's own touch; only a page brought back counts here.
        win.addEventListener('pageshow', (event) => {
          if (event.persisted) {
            mirror.touch(true, true);
          }
        });
      }
      start(command);
    };
    return mirror;
  }

  if (typeof module === 'object' && module.exports) {
    module.exports = { createMirror, IDLE_LIMIT_MS, TOUCH_INTERVAL_MS, CHECK_INTERVAL_MS };
  } else {
    root.MorvelActivity = pageMirror(root);
  }
})(typeof window !== 'undefined' ? window : globalThis);
