// The main screen's rules for a snapshot, and the action wrapper with its busy rule and
// refreshes, run against a stand-in for native code.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const app = require('../src/app.js');

const song = (id, title, extra) =>
  Object.assign({ id, title, artist: '', key: '', time_signature: '' }, extra);
const A = song('a', 'Zoutelande');
const B = song('b', 'Laat me');
const C = song('c', 'Het is een nacht');

function snapshot(extra) {
  return Object.assign(
    {
      songs: [A, B, C],
      display_songs: [A, B, C],
      playback_songs: ['a', 'b', 'c'],
      sets: [],
      active_set: null,
      current: null,
      current_index: null,
      view: { blocked: [] },
    },
    extra,
  );
}

const rowText = (rows) =>
  rows.map((row) =>
    row.kind === 'break'
      ? `[${row.text}]`
      : `${row.place}${row.title}${row.active ? '*' : ''}${row.next ? '>' : ''}${row.missing ? '!' : ''}`,
  );

test('song list: all songs without a setlist, setlist songs with their breaks in place', () => {
  assert.deepEqual(rowText(app.songRows(snapshot())), [
    '1Zoutelande>',
    '2Laat me',
    '3Het is een nacht',
  ]);

  const set = {
    id: 's',
    name: 'Avond',
    songs: ['c', 'x', 'a'],
    breaks: [
      { before_index: 1, kind: 'pause', name: 'Pauze', duration_seconds: 905 },
      { before_index: 3, kind: 'set', name: 'Toegift', duration_seconds: 0 },
      { before_index: 0, kind: 'set', name: 'Set 1', duration_seconds: 60 },
    ],
  };
  const data = snapshot({ sets: [set], active_set: 's', current: 'a', current_index: 2 });
  assert.deepEqual(rowText(app.songRows(data)), [
    '[Set 1 · 1:00]',
    '1Het is een nacht>',
    '[Pauze · 15:05]',
    '2Nummer ontbreekt!',
    '3Zoutelande*',
    '[Toegift]',
  ]);
  const missing = app.songRows(data).find((row) => row.missing);
  assert.equal(missing.index, 1);

  // An active id that names no setlist falls back to all songs.
  assert.equal(app.songRows(snapshot({ active_set: 'gone', sets: [set] })).length, 3);
});

// A step's snapshots share the lists that did not change, and the order is kept for them: it
// must still follow every list it is made of, and the setlist chosen among them.
test('the playing order follows its lists and the active setlist, kept for the same ones', () => {
  const first = { id: 's1', name: 'Een', songs: ['c', 'a'], breaks: [] };
  const second = { id: 's2', name: 'Twee', songs: ['b'], breaks: [] };
  const sets = [first, second];
  const playback = ['a', 'b', 'c'];
  const at = (extra) => snapshot(Object.assign({ sets, playback_songs: playback }, extra));
  const cases = [
    [at({ active_set: 's1' }), ['c', 'a']],
    [at({ active_set: 's2' }), ['b']],
    [at({ active_set: null }), ['a', 'b', 'c']],
    [at({ active_set: null, playback_songs: ['c', 'b'] }), ['c', 'b']],
    [at({ active_set: 's1', sets: [Object.assign({}, first, { songs: ['b', 'c'] })] }), ['b', 'c']],
    [at({ active_set: 's1' }), ['c', 'a']],
  ];
  for (const [data, ids] of cases) {
    assert.deepEqual(app.playingOrder(data).ids, ids);
    assert.deepEqual(
      rowText(app.songRows(data)).map((text) => text.replace(/[*>!]/g, '')),
      ids.map((id, index) => `${index + 1}${[A, B, C].find((item) => item.id === id).title}`),
    );
  }
  const step = at({ active_set: 's1', current: 'c', current_index: 0 });
  const next = at({ active_set: 's1', current: 'a', current_index: 1 });
  assert.equal(app.playingOrder(step), app.playingOrder(next), 'one order for the same lists');
  assert.equal(app.mainView(next, false).nextTitle, 'Het is een nacht');
});

test('the view lookup wins over the stored song', () => {
  const shown = song('a', 'Zoutelande (akoestisch)');
  const data = snapshot({ display_songs: [shown, B, C], current: 'a', current_index: 0 });
  assert.equal(app.mainView(data, false).title, 'Zoutelande (akoestisch)');
});

test('now section: current, next with wrap, hints and button rules', () => {
  const cases = [
    {
      name: 'nothing chosen',
      data: snapshot(),
      busy: false,
      want: {
        title: 'Kies een nummer',
        nextLine: 'Hierna: Zoutelande',
        nextHint: 'Volgende: Zoutelande',
        previousDisabled: false,
        lyricsDisabled: true,
      },
    },
    {
      name: 'middle',
      data: snapshot({ current: 'b', current_index: 1 }),
      busy: false,
      want: {
        title: 'Laat me',
        nextLine: 'Hierna: Het is een nacht',
        nextHint: 'Volgende: Het is een nacht',
        previousDisabled: false,
        lyricsDisabled: false,
      },
    },
    {
      name: 'last wraps',
      data: snapshot({ current: 'c', current_index: 2 }),
      busy: false,
      want: {
        title: 'Het is een nacht',
        nextLine: 'Hierna: Zoutelande',
        nextHint: 'Volgende: Zoutelande',
        previousDisabled: false,
        lyricsDisabled: false,
      },
    },
    {
      name: 'busy',
      data: snapshot({ current: 'b', current_index: 1 }),
      busy: true,
      want: {
        title: 'Laat me',
        nextLine: 'Hierna: Het is een nacht',
        nextHint: 'Volgende: Het is een nacht',
        previousDisabled: true,
        lyricsDisabled: true,
      },
    },
    {
      name: 'blocked by the view',
      data: snapshot({ current: 'b', current_index: 1, view: { blocked: ['b'] } }),
      busy: false,
      want: {
        title: 'Laat me',
        nextLine: 'Hierna: Het is een nacht',
        nextHint: 'Volgende: Het is een nacht',
        previousDisabled: false,
        lyricsDisabled: true,
      },
    },
    {
      name: 'empty order',
      data: snapshot({ playback_songs: [] }),
      busy: false,
      want: {
        title: 'Kies een nummer',
        nextLine: '',
        nextHint: 'Volgende',
        previousDisabled: true,
        lyricsDisabled: true,
      },
    },
  ];
  for (const { name, data, busy, want } of cases) {
    const view = app.mainView(data, busy);
    const got = {};
    for (const key of Object.keys(want)) {
      got[key] = view[key];
    }
    assert.deepEqual(got, want, name);
    assert.equal(view.nextDisabled, view.previousDisabled, name);
  }
});

test('first run and the empty setlist', () => {
  assert.equal(app.mainView(null, false).firstRun, false, 'no state yet is not a first run');
  assert.equal(
    app.mainView(snapshot({ songs: [], display_songs: [], playback_songs: [] }), false).firstRun,
    true,
  );
  const empty = { id: 's', name: 'Leeg', songs: [], breaks: [] };
  const view = app.mainView(
    snapshot({ songs: [], display_songs: [], playback_songs: [], sets: [empty], active_set: 's' }),
    false,
  );
  assert.deepEqual([view.firstRun, view.emptySet], [false, true]);
});

test('setlist choice lists all songs first and marks the active one', () => {
  const sets = [
    { id: 's1', name: 'Avond', songs: [] },
    { id: 's2', name: 'Festival', songs: [] },
  ];
  assert.deepEqual(app.setOptions(snapshot({ sets, active_set: 's2' })), [
    { value: '', label: 'Alle nummers', selected: false },
    { value: 's1', label: 'Avond', selected: false },
    { value: 's2', label: 'Festival', selected: true },
  ]);
  assert.equal(app.setOptions(snapshot({ sets })).find((option) => option.selected).value, '');
});

test('arrow keys step only without modifiers, dialogs, the panel or a text field', () => {
  const free = { panelOpen: false, dialogOpen: false, textField: false };
  const cases = [
    [{ key: 'ArrowRight' }, free, 1],
    [{ key: 'ArrowLeft' }, free, -1],
    [{ key: 'ArrowUp' }, free, 0],
    [{ key: 'ArrowRight', shiftKey: true }, free, 0],
    [{ key: 'ArrowRight', ctrlKey: true }, free, 0],
    [{ key: 'ArrowLeft', altKey: true }, free, 0],
    [{ key: 'ArrowLeft', metaKey: true }, free, 0],
    [{ key: 'ArrowRight' }, { ...free, panelOpen: true }, 0],
    [{ key: 'ArrowRight' }, { ...free, dialogOpen: true }, 0],
    [{ key: 'ArrowRight' }, { ...free, textField: true }, 0],
  ];
  for (const [event, focus, want] of cases) {
    assert.equal(app.arrowStep(event, focus), want, JSON.stringify([event, focus]));
  }
});

test('scroll keys are held back on the main screen only', () => {
  const free = { panelOpen: false, dialogOpen: false, readerOpen: false, textField: false };
  const cases = [
    [{ key: 'PageUp' }, free, true],
    [{ key: 'PageDown' }, free, true],
    [{ key: 'ArrowUp' }, free, true],
    [{ key: 'ArrowDown', shiftKey: true }, free, true],
    [{ key: 'Home' }, free, true],
    [{ key: 'End', ctrlKey: true }, free, true],
    [{ key: 'ArrowRight' }, free, false],
    [{ key: 'ArrowLeft' }, free, false],
    [{ key: 'Enter' }, free, false],
    [{ key: 'PageDown' }, { ...free, panelOpen: true }, false],
    [{ key: 'PageDown' }, { ...free, dialogOpen: true }, false],
    [{ key: 'ArrowDown' }, { ...free, readerOpen: true }, false],
    [{ key: 'ArrowUp' }, { ...free, textField: true }, false],
  ];
  for (const [event, focus, want] of cases) {
    assert.equal(app.heldScrollKey(event, focus), want, JSON.stringify([event, focus]));
  }
});

test('a double click is the same song at the same place within 450 ms', () => {
  const first = { id: 'a', index: 2, time: 1000 };
  assert.equal(app.isDoubleClick(first, { id: 'a', index: 2, time: 1450 }), true);
  assert.equal(app.isDoubleClick(first, { id: 'a', index: 2, time: 1451 }), false);
  assert.equal(app.isDoubleClick(first, { id: 'a', index: 3, time: 1100 }), false);
  assert.equal(app.isDoubleClick(first, { id: 'b', index: 2, time: 1100 }), false);
  assert.equal(app.isDoubleClick(null, { id: 'a', index: 2, time: 1100 }), false);
});

test('device texts lose control characters and are cut by characters', () => {
  assert.equal(app.cleanText('Bühne\u0000\u0007\u001f\u007f links\n', 40), 'Bühne links');
  assert.equal(
    app.cleanText('\u0080keeps C1', 40),
    '\u0080keeps C1',
    'only C0 and DEL are removed',
  );
  assert.equal(app.cleanText('🎸'.repeat(5), 3), '🎸🎸🎸', 'no surrogate pair is split');
  assert.equal(app.cleanText(undefined, 5), '');
});

test('durations and the device line', () => {
  assert.deepEqual([0, 59, 60, 905, 3600].map(app.minutesSeconds), [
    '0:00',
    '0:59',
    '1:00',
    '15:05',
    '60:00',
  ]);
  assert.equal(
    app.deviceLine({
      id: '5d0f6c1e-1a2b-4c3d-8e4f-0000abcd1234',
      name: 'x',
      platform: 'linux',
      model: '',
    }),
    'linux · Apparaat-ID: abcd1234',
  );
});

// --- The action wrapper and the busy rule -------------------------------------------------

// A stand-in for native code whose calls the test answers one by one.
function nativeStandIn() {
  const calls = [];
  const showApi = (path, body) =>
    new Promise((resolve, reject) => calls.push({ path, body, resolve, reject }));
  return { calls, showApi };
}

function core(native, mirror) {
  const notices = [];
  let renders = 0;
  const shell = app.createCore({
    showApi: native.showApi,
    activity: () => mirror || null,
    render: () => {
      renders += 1;
    },
    notice: (text) => notices.push(text),
  });
  return { shell, notices, renders: () => renders };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

test('one action at a time; its answer becomes the snapshot and its warning the notice', async () => {
  const native = nativeStandIn();
  const { shell, notices } = core(native);
  const first = shell.action('song/select', { id: 'a', index: 0 });
  assert.equal(shell.page.busy, true);
  assert.equal(
    await shell.action('song/select', { id: 'b', index: 1 }),
    undefined,
    'ignored while busy',
  );
  await tick();
  assert.deepEqual(
    native.calls.map((call) => call.path),
    ['song/select'],
  );
  const state = snapshot({ current: 'a', current_index: 0 });
  native.calls[0].resolve({ state, warning: 'Titel niet doorgegeven' });
  assert.deepEqual(await first, { state, warning: 'Titel niet doorgegeven' });
  assert.equal(shell.page.data, state);
  assert.equal(shell.page.busy, false);
  assert.deepEqual(notices, ['Titel niet doorgegeven']);
});

test('a refused action shows its sentence and the state read right after', async () => {
  const native = nativeStandIn();
  const { shell, notices } = core(native);
  const done = shell.action('song/select', { id: 'a', index: 5 });
  await tick();
  native.calls[0].reject('Nummerpositie is gewijzigd; kies opnieuw');
  await tick();
  assert.equal(native.calls[1].path, 'state');
  const reread = snapshot();
  native.calls[1].resolve(reread);
  assert.equal(await done, undefined);
  assert.deepEqual(notices, ['Nummerpositie is gewijzigd; kies opnieuw']);
  assert.equal(shell.page.data, reread);

  // A quiet caller gets the sentence as a rejection as well.
  const quiet = shell.action('set/save', {}, { quiet: true });
  await tick();
  native.calls[2].reject('Diredadi ontbreekt');
  await tick();
  native.calls[3].reject('Herstart de diredadi-app'); // The re-read failing is ignored.
  await assert.rejects(quiet, (error) => error === 'Diredadi ontbreekt');
  assert.equal(shell.page.data, reread);
});

test('a refresh never overwrites the answer of an action that started after it', async () => {
  const native = nativeStandIn();
  const { shell } = core(native);
  const refreshing = shell.refresh();
  await tick();
  const acting = shell.action('song/step', { direction: 1 });
  await tick();
  const acted = snapshot({ current: 'b', current_index: 1 });
  native.calls[1].resolve({ state: acted });
  await acting;
  native.calls[0].resolve(snapshot()); // The older refresh answers last.
  await refreshing;
  assert.equal(shell.page.data, acted);
  assert.equal(native.calls.length, 2);
});

test('refresh and sync run one at a time and never while the mirror sleeps', async () => {
  const native = nativeStandIn();
  const mirror = { sleeping: false, epoch: 0, ready: Promise.resolve() };
  const { shell } = core(native, mirror);
  const first = shell.refresh();
  shell.refresh();
  shell.refresh();
  shell.syncNow();
  shell.syncNow();
  await tick();
  assert.deepEqual(
    native.calls.map((call) => call.path),
    ['state', 'sync/now'],
  );
  native.calls[1].reject('Onbekende diredadiactie');
  // The two asked during the first come as exactly one more, once it answered.
  native.calls[0].resolve(snapshot());
  await tick();
  assert.deepEqual(
    native.calls.map((call) => call.path),
    ['state', 'sync/now', 'state'],
  );
  const changed = snapshot({ current: 'c', current_index: 2 });
  native.calls[2].resolve(changed);
  await first;
  assert.equal(shell.page.data, changed, 'the change told during the first is shown');
  assert.equal(native.calls.length, 3);
  mirror.sleeping = true;
  await shell.refresh();
  await shell.syncNow();
  assert.equal(native.calls.length, 3);
});

test('a refresh asked while an action runs reads the state once the action answered', async () => {
  const native = nativeStandIn();
  const { shell } = core(native);
  const acting = shell.action('set/save', {});
  await tick();
  await shell.refresh(); // A change under the page, told while busy.
  assert.equal(native.calls.length, 1);
  native.calls[0].resolve({ state: snapshot() });
  await acting;
  await tick();
  assert.deepEqual(
    native.calls.map((call) => call.path),
    ['set/save', 'state'],
  );
  const imported = snapshot({ current: 'b', current_index: 1 });
  native.calls[1].resolve(imported);
  await tick();
  assert.equal(shell.page.data, imported);

  // Without one asked, an action reads nothing more.
  const again = shell.action('set/save', {});
  await tick();
  native.calls[2].resolve({ state: snapshot() });
  await again;
  await tick();
  assert.equal(native.calls.length, 3);
});

test('the wrapper refuses by itself while paused, and when a pause came between', async () => {
  const native = nativeStandIn();
  const mirror = { sleeping: true, epoch: 3, ready: Promise.resolve() };
  const { shell } = core(native, mirror);
  await assert.rejects(shell.api('state'), (error) => error === app.PAUSED);
  assert.equal(native.calls.length, 0, 'native code is not asked');

  // The last touch is still on its way when the epoch moves.
  mirror.sleeping = false;
  let sent;
  mirror.ready = new Promise((resolve) => {
    sent = resolve;
  });
  const expired = shell.api('state');
  mirror.epoch = 4;
  sent();
  await assert.rejects(expired, (error) => error === app.EXPIRED);
  assert.equal(native.calls.length, 0);

  // The application pauses while the call runs.
  mirror.ready = Promise.resolve();
  const during = shell.api('state');
  await tick();
  mirror.sleeping = true;
  native.calls[0].resolve(snapshot());
  await assert.rejects(during, (error) => error === app.PAUSED_DURING);

  assert.deepEqual(await shell.api('peer/access'), { granted: true }, 'answered by the page');
});

test("an action's call leaves before its busy render unless a touch is still on its way", async () => {
  const native = nativeStandIn();
  const mirror = { sleeping: false, epoch: 0, pending: false, ready: Promise.resolve() };
  let renders = 0;
  const rendersAtCall = [];
  const shell = app.createCore({
    showApi: (path, body) => {
      rendersAtCall.push(renders);
      return native.showApi(path, body);
    },
    activity: () => mirror,
    render: () => {
      renders += 1;
    },
    notice: () => {},
  });
  const step = shell.action('song/step', { direction: 1 });
  assert.deepEqual(rendersAtCall, [0], 'sent within action(), before the busy render');
  assert.equal(renders, 1, 'the busy render right after');
  native.calls[0].resolve(snapshot());
  await step;

  // A touch still on its way is waited for first (a pause it brings refuses the action); the
  // busy render does not wait for it.
  let answered;
  mirror.pending = true;
  mirror.ready = new Promise((resolve) => {
    answered = resolve;
  });
  const held = shell.action('song/step', { direction: 1 });
  assert.equal(native.calls.length, 1, 'not sent yet');
  assert.equal(renders, 3);
  mirror.pending = false;
  answered();
  await tick();
  assert.deepEqual(rendersAtCall, [0, 3]);
  native.calls[1].resolve(snapshot());
  await held;
});

test('a missing body goes out as an empty object', async () => {
  const native = nativeStandIn();
  const { shell } = core(native);
  shell.api('state');
  await tick();
  assert.deepEqual(native.calls[0].body, {});
});

test('a page loaded again after its drawing process ended says so, with the output state', () => {
  const cases = [
    ['', true, ''],
    ['?other=1', true, ''],
    ['?recovered=0', false, ''],
    ['?recovered=abc', false, ''],
    ['?recovered=1', false, 'Het scherm is opnieuw geladen na een storing. Uitvoer staat UIT.'],
    [
      '?recovered=1',
      true,
      'Het scherm is opnieuw geladen na een storing. Uitvoer staat AAN: STOP UITVOER zet hem uit.',
    ],
    [
      '?x=y&recovered=2',
      null,
      'Het scherm is opnieuw geladen na een storing (2 keer kort na elkaar). Controleer of de uitvoer aan staat.',
    ],
  ];
  for (const [search, armed, expected] of cases) {
    assert.equal(app.recoveryText(search, armed), expected, `${search} ${armed}`);
  }
});
