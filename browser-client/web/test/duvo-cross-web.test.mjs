import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createCross } from '../src/duvo-cross-web.js';
import { Storage } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import { ROOT, NAMESPACE } from './scripted-bridge.mjs';

const SONG = '0d1e2f30-4a5b-4c6d-8e7f-00000000d001';
const REFUSED = 'Dit voorstel geldt niet meer. Vraag Duvo om een nieuw voorstel.';

async function cross({ mixRecord } = {}) {
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  await storage.update('bridge-setlist', () => ({
    grant: { payload: '{}' },
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [],
  }));
  if (mixRecord) {
    await storage.update('bridge-mix', () => mixRecord);
  }
  let shown = {
    current: SONG,
    current_index: 0,
    active_set: null,
    sets: [],
    playback_songs: [SONG],
    agenda: [],
    events: [],
  };
  let live = false;
  let clock = 1000000;
  const invoked = [];
  const mixed = [];
  const setlistBridge = { target: { id: 'a' }, epoch: 'e1' };
  const mixBridge = {
    ready: true,
    target: { id: 'b' },
    epoch: 'e2',
    request: async (path, body) => {
      mixed.push([path, body]);
      return { mixed: true };
    },
  };
  const synced = [];
  const link = createCross({
    storage,
    setlistBridge,
    mixBridge,
    state: () => shown,
    followingLive: () => live,
    now: () => clock,
    invoke: async (path, body) => {
      invoked.push([path, body]);
      return { done: path };
    },
    syncNow: async () => synced.push('sync'),
    reconnect: async (target) => synced.push(target),
    follow: async () => synced.push('follow'),
  });
  return {
    link,
    invoked,
    mixed,
    synced,
    setlistBridge,
    set shown(value) {
      shown = value;
    },
    get shown() {
      return shown;
    },
    set live(value) {
      live = value;
    },
    tick: (ms) => {
      clock += ms;
    },
  };
}

test("the setlist's own tools are answered in the browser; the mixer's go over its connection", async () => {
  const c = await cross();
  assert.deepEqual(await c.link.request('setlist', { op: 'read', tool: 'app_status' }), {
    app: 'Diredadi-web',
    current: SONG,
    active_set: null,
    source: 'browser_library',
    follows: false,
    midi: false,
  });
  assert.deepEqual(await c.link.request('sorvane', { op: 'read', tool: 'mix_status' }), {
    mixed: true,
  });
  assert.deepEqual(c.mixed, [['assistant/tool', { op: 'read', tool: 'mix_status' }]]);
  assert.deepEqual(await c.link.request('setlist', { op: 'small', tool: 'sync_now' }), {
    ok: true,
  });
  assert.deepEqual(
    await c.link.request('setlist', { op: 'small', tool: 'reconnect', input: { target: 'cloud' } }),
    { ok: true },
  );
  assert.deepEqual(c.synced, ['sync', 'cloud']);
  await assert.rejects(c.link.request('setlist', { op: 'small', tool: 'sync_now', ticket: 1 }), {
    message: 'Deze Duvo-tool bestaat niet in de webapp.',
  });
  await assert.rejects(
    c.link.request('setlist', { op: 'small', tool: 'reconnect', input: { target: 'alles' } }),
  );

  const other = await cross({
    mixRecord: {
      grant: { payload: '{}' },
      root: 'b'.repeat(64),
      namespace: NAMESPACE,
      endpoints: [],
    },
  });
  await assert.rejects(other.link.request('setlist', { op: 'read', tool: 'app_status' }), {
    message: 'De twee webapps zijn aan verschillende bands gekoppeld.',
  });
  assert.deepEqual(other.mixed, []);
});

test('a proposal runs once within 45 s on the same connections and show; otherwise it is refused', async () => {
  const c = await cross();
  const prepare = () =>
    c.link.request('setlist', {
      op: 'prepare',
      tool: 'setlist_navigation',
      input: { step: 'next' },
    });
  const first = await prepare();
  assert.deepEqual(first, {
    ticket: 1,
    title: 'Volgend nummer',
    lines: ['Volgend nummer'],
    warnings: [],
    reason: '',
  });
  c.tick(45000);
  assert.deepEqual(await c.link.request('setlist', { op: 'execute', ticket: first.ticket }), {
    done: 'song/step',
  });
  assert.deepEqual(c.invoked, [['song/step', { direction: 1 }]]);
  await assert.rejects(
    c.link.request('setlist', { op: 'execute', ticket: first.ticket }),
    { message: REFUSED },
    'only once',
  );

  const late = await prepare();
  c.tick(45001);
  await assert.rejects(
    c.link.request('setlist', { op: 'execute', ticket: late.ticket }),
    { message: REFUSED },
    'after 45 s',
  );

  const moved = await prepare();
  c.shown = { ...c.shown, current: '0d1e2f30-4a5b-4c6d-8e7f-00000000d002' };
  await assert.rejects(
    c.link.request('setlist', { op: 'execute', ticket: moved.ticket }),
    { message: REFUSED },
    'the song changed',
  );

  const reconnected = await prepare();
  c.setlistBridge.epoch = 'e3';
  await assert.rejects(
    c.link.request('setlist', { op: 'execute', ticket: reconnected.ticket }),
    { message: REFUSED },
    'another connection',
  );
  assert.equal(c.invoked.length, 1);

  c.live = true;
  await assert.rejects(prepare(), { message: 'Dit apparaat volgt de nummerkeuze van de band.' });
  // At most 32 kept: the oldest goes.
  c.live = false;
  const tickets = [];
  for (let i = 0; i < 33; i += 1) {
    tickets.push((await prepare()).ticket);
  }
  await assert.rejects(c.link.request('setlist', { op: 'execute', ticket: tickets[0] }), {
    message: REFUSED,
  });
  assert.deepEqual(await c.link.request('setlist', { op: 'execute', ticket: tickets[32] }), {
    done: 'song/step',
  });
});

test('a song proposal names a song of the playing order; any other id is refused and kept nowhere', async () => {
  const c = await cross();
  const ELSEWHERE = '0d1e2f30-4a5b-4c6d-8e7f-00000000d002';
  const cases = [
    { song: SONG, proposed: true },
    { song: ELSEWHERE, proposed: false },
    { song: '', proposed: false },
    { song: SONG.toUpperCase(), proposed: false },
  ];
  for (const { song, proposed } of cases) {
    const asked = c.link.request('setlist', {
      op: 'prepare',
      tool: 'setlist_navigation',
      input: { song },
    });
    if (proposed) {
      const card = await asked;
      assert.equal(card.title, 'Nummer kiezen', song);
      await c.link.request('setlist', { op: 'execute', ticket: card.ticket });
    } else {
      await assert.rejects(asked, { message: 'Dit nummer staat niet in de speelvolgorde.' }, song);
    }
  }
  // Only the one proposal of the playing order ever ran.
  assert.deepEqual(c.invoked, [['song/select', { id: SONG }]]);
  // A state without a playing order refuses every song.
  c.shown = { ...c.shown, playback_songs: undefined };
  await assert.rejects(
    c.link.request('setlist', { op: 'prepare', tool: 'setlist_navigation', input: { song: SONG } }),
    { message: 'Dit nummer staat niet in de speelvolgorde.' },
  );
});

test('a step proposal steps the way the core counts: 1 for next, -1 for previous', async () => {
  for (const [step, direction] of [
    ['next', 1],
    ['previous', -1],
  ]) {
    const c = await cross();
    const card = await c.link.request('setlist', {
      op: 'prepare',
      tool: 'setlist_navigation',
      input: { step },
    });
    await c.link.request('setlist', { op: 'execute', ticket: card.ticket });
    assert.deepEqual(c.invoked, [['song/step', { direction }]], step);
  }
});
