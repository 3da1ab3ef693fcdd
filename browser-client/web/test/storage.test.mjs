import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Library, Storage, browserIdentity, grantRecord } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import { manualTimers } from './scripted-bridge.mjs';
import { loadTestCore } from './test-core.mjs';

// Two windows of one browser: two storages on one database.
async function windows() {
  const factory = memoryIndexedDB();
  return [await Storage.open({ factory }), await Storage.open({ factory })];
}

test('a change that loses its compare-and-set is computed again, nine times at most', async () => {
  for (const [losses, outcome] of [
    [0, 'won'],
    [8, 'won'],
    [9, 'lost'],
  ]) {
    const [mine, other] = await windows();
    let computed = 0;
    const attempt = mine.update('setlist', async (value) => {
      computed += 1;
      if (computed <= losses) {
        // Another window writes between this window's read and its write.
        await other.update('setlist', (theirs) => ({ count: (theirs?.count ?? 0) + 1 }));
      }
      return { count: (value?.count ?? 0) + 100 };
    });
    if (outcome === 'won') {
      assert.deepEqual(await attempt, { count: losses + 100 }, `${losses} losses`);
    } else {
      await assert.rejects(attempt, {
        message: 'Een ander venster werkt de gegevens bij. Probeer opnieuw.',
      });
      assert.deepEqual(await mine.get('setlist'), { count: 9 }, "the other window's writes stay");
    }
    assert.equal(computed, Math.min(losses + 1, 9));
  }
});

test('a change that answers undefined writes nothing; remove takes records away', async () => {
  const [storage] = await windows();
  await storage.update('cloud', () => ({ enabled: true }));
  assert.deepEqual(await storage.update('cloud', () => undefined), { enabled: true });
  await storage.remove(['cloud', 'setlist']);
  assert.equal(await storage.get('cloud'), null);
});

test('a window that logs out freezes first: nothing of it writes again, its grant copy is gone, and the records still go', async () => {
  const [mine, other] = await windows();
  await other.update('bridge-setlist', () => ({ grant: { payload: '{"id":"g"}' }, endpoints: [] }));
  await other.update('setlist', () => ({ snapshot: '' }));
  const records = await grantRecord(mine, 'bridge-setlist');
  assert.equal(records.get().grant.payload, '{"id":"g"}');
  records.drop();
  mine.freeze('Uitgelogd.');
  assert.equal(records.get(), null);
  await assert.rejects(records.set({ grant: { payload: '{"id":"g"}' } }), {
    message: 'Deze websessie is uitgelogd.',
  });
  assert.equal(await records.reload(), null);
  // A pass that was still running when the logout began cannot write its records back.
  await assert.rejects(
    mine.update('setlist', () => ({ snapshot: 'later' })),
    { message: 'Uitgelogd.' },
  );
  await assert.rejects(mine.get('cloud'), { message: 'Uitgelogd.' });
  await mine.clear();
  assert.equal(await other.get('setlist'), null);
  assert.equal(await other.get('bridge-setlist'), null);
});

test('a database that does not answer fails after 15 s with its sentence', async () => {
  const timers = manualTimers();
  const silent = { open: () => ({}) };
  const opening = Storage.open({ factory: silent, timers });
  assert.deepEqual(timers.delays(), [15000]);
  timers.fire(15000);
  await assert.rejects(opening, {
    message:
      'De opgeslagen webgegevens reageren niet. Sluit andere MORVEL-webvensters en open opnieuw. Je gegevens blijven bewaard.',
  });
});

test('two windows that both create the browser identity agree on one', async () => {
  const [a, b] = await windows();
  const [one, two] = await Promise.all([browserIdentity(a), browserIdentity(b)]);
  assert.equal(one.id, two.id);
  assert.equal(one.public_key, two.public_key);
  assert.equal(Buffer.from(one.public_key, 'base64').length, 65);
  const signature = await two.sign(new TextEncoder().encode('proef'));
  assert.equal(signature.byteLength, 64);
});

const SONG = '3f0c2a61-8d1e-4c55-9a07-1b2c3d4e5f60';
const edit = (title) => ({ song: { id: SONG, title, artist: 'MORVEL' }, heads: [] });

test('library changes are stored for every window and signalled only when the digest moves', async () => {
  const Core = await loadTestCore();
  const [a, b] = await windows();
  const mine = new Library({ storage: a, Core });
  const theirs = new Library({ storage: b, Core });
  const signals = [];
  mine.addEventListener('morvel-library', (event) => signals.push(event.detail.digest));
  const empty = await mine.digest();
  // Changes queued at once run one after another, each on the snapshot the previous stored.
  await Promise.all([
    mine.request('song/edit', edit('Zeewind')),
    mine.request('song/select', { id: SONG }),
  ]);
  await mine.request('state');
  await assert.rejects(
    mine.request('song/edit', { song: { id: 'geen-id' }, heads: [] }),
    (error) => error.message.length > 0,
  );
  const digest = await theirs.digest();
  assert.notEqual(digest, empty);
  // The selection is no part of the revision digest: one signal, for the edit.
  assert.deepEqual(signals, [digest]);
  assert.equal(JSON.parse(await theirs.request('state')).current, SONG);
  mine.enrollmentPause = true;
  await assert.rejects(mine.request('song/edit', edit('Bergpad')), {
    message: 'De nieuwe koppeling wordt voorbereid. Wacht op de bibliotheek.',
  });
  assert.equal(await theirs.digest(), digest);
});

// The test core behind a constructor that counts the libraries it opens.
async function countedCore() {
  const Core = await loadTestCore();
  const opened = { count: 0 };
  function Counted(snapshot) {
    opened.count += 1;
    return new Core(snapshot);
  }
  Counted.check_leadership = (text) => Core.check_leadership(text);
  Counted.check_store = (text) => Core.check_store(text);
  return { Core: Counted, opened };
}

const titles = (state) =>
  JSON.parse(state)
    .songs.map((song) => song.title)
    .sort();

test('the library stays open over a run of operations and opens again from what is stored when that moved', async () => {
  const { Core, opened } = await countedCore();
  const [a, b] = await windows();
  const writes = { before: null };
  // This window's storage, where another window may write between a read and its write.
  const racing = {
    get: (key) => a.get(key),
    update: (key, change) =>
      a.update(key, async (value) => {
        const before = writes.before;
        writes.before = null;
        await before?.();
        return change(value);
      }),
  };
  const mine = new Library({ storage: racing, Core });
  const theirs = new Library({ storage: b, Core });

  // A press as the follower sees it: every step on the one open library.
  await mine.request('song/edit', edit('Zeewind'));
  await mine.digest();
  await mine.agendaRefreshedAt();
  await mine.raw();
  await mine.follow('bron', {
    session: 's',
    sequence: 1,
    position: { current: SONG, set: null, index: 0 },
  });
  assert.equal(JSON.parse(await mine.request('state')).current, SONG);
  await mine.digest();
  assert.equal(opened.count, 1);

  // A failed operation leaves nothing of itself: the next one reads what is stored.
  await assert.rejects(mine.request('song/edit', { song: { id: 'geen-id' }, heads: [] }));
  assert.deepEqual(titles(await mine.request('state')), ['Zeewind']);
  assert.equal(opened.count, 2);

  // Another window's change is seen at once, and the digest is not an old one.
  const other = '0a1b2c3d-8d1e-4c55-9a07-1b2c3d4e5f61';
  await theirs.request('song/edit', { song: { id: other, title: 'Bergpad' }, heads: [] });
  assert.deepEqual(titles(await mine.request('state')), ['Bergpad', 'Zeewind']);
  assert.equal(await mine.digest(), await theirs.digest());

  // A write that loses to another window's is computed again on that window's library.
  writes.before = () =>
    theirs.request('song/edit', {
      song: { id: '0a1b2c3d-8d1e-4c55-9a07-1b2c3d4e5f62', title: 'Duinpad' },
      heads: [],
    });
  const heads = JSON.parse(await mine.request('state')).item_heads[`song:${SONG}`];
  await mine.request('song/edit', { song: { id: SONG, title: 'Zeewind II' }, heads });
  assert.deepEqual(titles(await theirs.request('state')), ['Bergpad', 'Duinpad', 'Zeewind II']);
  assert.deepEqual(titles(await mine.request('state')), ['Bergpad', 'Duinpad', 'Zeewind II']);
  assert.equal(await mine.digest(), await theirs.digest());
});

test('following keeps the newest position of a source and only while it is wanted', async () => {
  const Core = await loadTestCore();
  const [storage] = await windows();
  const library = new Library({ storage, Core });
  await library.request('song/edit', edit('Zeewind'));
  const position = { current: SONG, set: null, index: 0 };
  assert.equal(
    await library.follow('bron', { session: 's', sequence: 5, position }, () => false),
    false,
  );
  assert.equal(await library.follow('bron', { session: 's', sequence: 5, position }), true);
  assert.equal(
    await library.follow('bron', { session: 's', sequence: 4, position: { current: null } }),
    false,
  );
  assert.equal((await storage.get('setlist')).follower.sequence, 5);
  assert.equal(JSON.parse(await library.request('state')).current, SONG);
  await assert.rejects(library.follow('bron', { session: 's', sequence: -1, position }), {
    message: 'Nummerpositie ongeldig.',
  });
});

test('a leadership record replaces the stored one only when newer', async () => {
  const Core = await loadTestCore();
  const [storage] = await windows();
  const library = new Library({ storage, Core });
  const leader = '11111111-2222-4333-8444-555555555555';
  const record = (milliseconds, counter) => ({
    version: 1,
    leader,
    milliseconds,
    counter,
    choice: SONG,
  });
  await library.acceptLeadership(record(2000, 1));
  await library.acceptLeadership(record(1000, 9));
  await library.acceptLeadership(record(2000, 0));
  assert.equal((await library.leadership()).counter, 1);
  await library.acceptLeadership(record(2000, 2));
  assert.equal((await library.leadership()).counter, 2);
  assert.throws(
    () => library.acceptLeadership({ version: 2 }),
    (error) => error.message.length > 0,
  );
});
