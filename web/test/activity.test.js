// The idle mirror under a test clock: touch throttling, the six-hour limit, native sleep and
// epoch moves, and a native side without an activity guard.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { createMirror, IDLE_LIMIT_MS } = require('../src/activity.js');

// A clock and timers that only move when the test says so.
function testEnv() {
  const env = {
    time: 1000000,
    timers: [],
    changes: [],
    now: () => env.time,
    setTimeout(fn, ms) {
      const timer = { at: env.time + ms, fn, every: 0 };
      env.timers.push(timer);
      return timer;
    },
    clearTimeout(timer) {
      env.timers = env.timers.filter((other) => other !== timer);
    },
    setInterval(fn, ms) {
      const timer = { at: env.time + ms, fn, every: ms };
      env.timers.push(timer);
      return timer;
    },
    onChange: (sleeping) => env.changes.push(sleeping ? 'idle' : 'wake'),
    // Moves the clock by `ms`, running every timer that falls due on the way.
    advance(ms) {
      const end = env.time + ms;
      for (;;) {
        const due = env.timers.filter((timer) => timer.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!due) {
          break;
        }
        env.time = due.at;
        if (due.every) {
          due.at += due.every;
        } else {
          env.clearTimeout(due);
        }
        due.fn();
      }
      env.time = end;
    },
  };
  return env;
}

// Native code as a list of calls with canned answers.
function nativeSide(answers) {
  const calls = [];
  const caller = (path) => {
    calls.push(path);
    const answer = answers[path];
    return typeof answer === 'function' ? answer() : Promise.resolve(answer);
  };
  return { calls, caller };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

test('twenty clicks within 15 s send one touch at once and one at the end of the 15 s', async () => {
  const env = testEnv();
  const native = nativeSide({ 'activity/touch': { sleeping: false, resumed: false, epoch: 1 } });
  const mirror = createMirror(env);
  mirror.start(native.caller);
  await flush();
  env.advance(20000); // Past the start's own touch.
  native.calls.length = 0;

  for (let i = 0; i < 20; i += 1) {
    mirror.touch(false, true);
    env.advance(700);
  }
  await flush();
  const touches = () => native.calls.filter((path) => path === 'activity/touch').length;
  assert.equal(touches(), 1, 'the first at once');
  env.advance(15000 - 20 * 700);
  await flush();
  assert.equal(touches(), 2, 'one trailing send');
  env.advance(60000);
  await flush();
  assert.equal(touches(), 2, 'nothing after it');
});

test('a forced touch goes out at once, also within 15 s of the last', async () => {
  const env = testEnv();
  const native = nativeSide({ 'activity/touch': { epoch: 1 } });
  const mirror = createMirror(env);
  mirror.start(native.caller);
  env.advance(1000);
  mirror.touch(false, true); // Throttled: trailing send due at 15 s.
  env.advance(1000);
  mirror.touch(true, true); // The page became visible: now, and it replaces the trailing one.
  await flush();
  assert.equal(native.calls.length, 2);
  env.advance(30000);
  await flush();
  assert.deepEqual(native.calls.filter((path) => path === 'activity/touch').length, 2);
});

test('six hours without input: the mirror sleeps without asking, and input wakes it at once', async () => {
  const env = testEnv();
  const native = nativeSide({
    'activity/touch': { epoch: 7 },
    'activity/status': { sleeping: false, epoch: 7 },
  });
  const mirror = createMirror(env);
  mirror.start(native.caller);
  await flush();
  const epoch = mirror.epoch;
  env.advance(IDLE_LIMIT_MS - 1000);
  await flush();
  assert.equal(mirror.sleeping, false);
  native.calls.length = 0;
  env.advance(15000);
  await flush();
  assert.equal(mirror.sleeping, true);
  assert.deepEqual(native.calls, [], 'the own clock decides, no status call');
  assert.equal(mirror.epoch, epoch + 1);
  assert.deepEqual(env.changes, ['idle']);

  mirror.touch(false, true);
  assert.equal(mirror.sleeping, false);
  await flush();
  assert.deepEqual(native.calls, ['activity/touch'], 'a wake is sent at once');
  assert.deepEqual(env.changes, ['idle', 'wake']);
  assert.equal(mirror.epoch, epoch + 2);
});

test('native sleep reported by the status puts the mirror to sleep', async () => {
  const env = testEnv();
  const native = nativeSide({
    'activity/touch': { epoch: 1 },
    'activity/status': { sleeping: true, epoch: 2 },
  });
  const mirror = createMirror(env);
  mirror.start(native.caller);
  env.advance(15000);
  await flush();
  assert.equal(mirror.sleeping, true);
  assert.deepEqual(env.changes, ['idle']);
});

test('a touch answer with another epoch shows every listener a pause', async () => {
  const env = testEnv();
  let epoch = 1;
  const native = nativeSide({ 'activity/touch': () => Promise.resolve({ epoch }) });
  const mirror = createMirror(env);
  mirror.start(native.caller);
  await mirror.ready;
  const before = mirror.epoch;
  epoch = 2; // Native code paused and woke meanwhile.
  mirror.touch(true, true);
  await mirror.ready;
  assert.deepEqual(env.changes, ['idle', 'wake']);
  assert.equal(mirror.sleeping, false);
  assert.equal(mirror.epoch, before + 2);
  mirror.touch(true, true);
  await mirror.ready;
  assert.deepEqual(env.changes, ['idle', 'wake'], 'the same epoch again changes nothing');
});

test('without a native activity guard the mirror stays awake and stops asking', async () => {
  const env = testEnv();
  const unknown = () => Promise.reject('Onbekende diredadiactie');
  const native = nativeSide({ 'activity/touch': unknown, 'activity/status': unknown });
  const mirror = createMirror(env);
  mirror.start(native.caller);
  await mirror.ready;
  for (let i = 0; i < 10; i += 1) {
    env.advance(15000);
    mirror.touch(true, true);
    await flush();
  }
  assert.deepEqual(native.calls, ['activity/touch']);
  assert.equal(mirror.sleeping, false);
  assert.equal(mirror.guarded, false);
  await mirror.ready; // Settles, never rejects.
});

test('pending holds from a touch until its answer, and until the last of two', async () => {
  const env = testEnv();
  const answers = [];
  const native = nativeSide({
    'activity/touch': () => new Promise((resolve) => answers.push(resolve)),
  });
  const mirror = createMirror(env);
  assert.equal(mirror.pending, false, 'nothing sent yet');
  mirror.start(native.caller);
  assert.equal(mirror.pending, true);
  await flush();
  mirror.touch(true, true);
  await flush();
  assert.equal(answers.length, 2);
  answers[0]({ epoch: 1 });
  await flush();
  assert.equal(mirror.pending, true, 'the second touch is still on its way');
  answers[1]({ epoch: 1 });
  await mirror.ready;
  assert.equal(mirror.pending, false);

  // A touch that fails settles too.
  const failing = createMirror(env);
  failing.start(() => Promise.reject('Netwerkfout'));
  await failing.ready;
  assert.equal(failing.pending, false);
});

test('another failure keeps asking', async () => {
  const env = testEnv();
  const native = nativeSide({
    'activity/touch': () => Promise.reject('Open de app opnieuw'),
    'activity/status': { sleeping: false, epoch: 1 },
  });
  const mirror = createMirror(env);
  mirror.start(native.caller);
  await flush();
  env.advance(15000);
  await flush();
  assert.deepEqual(native.calls, ['activity/touch', 'activity/status']);
  assert.equal(mirror.guarded, true);
});
