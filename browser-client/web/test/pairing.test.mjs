import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Bridge } from '../src/bridge.js';
import { PairingFlow } from '../src/pairing.js';
import { ShowMode } from '../src/show-mode.js';
import { Library, Storage, grantRecord } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import { loadTestCore } from './test-core.mjs';
import {
  BRIDGE_ID,
  ROOT,
  NAMESPACE,
  browserIdentity,
  grantFor,
  socketOpener,
  startBridge,
} from './scripted-bridge.mjs';

const Core = await loadTestCore();

const TOKEN = 'c'.repeat(64);
const link = (port, expires = Math.floor(Date.now() / 1000) + 300) =>
  `#koppelen=${Buffer.from(JSON.stringify([2, 'setlist', BRIDGE_ID, port, ROOT, NAMESPACE, TOKEN, expires])).toString('base64url')}`;
const exchanges = {
  onRequest: (m, socket) =>
    socket.send(
      JSON.stringify({ type: 'reply', id: m.id, ok: true, value: { digest: 'band', store: null } }),
    ),
};

async function browser(t, { script = exchanges, storedGrant = false, port } = {}) {
  const identity = await browserIdentity();
  const grant = grantFor(identity);
  const bridge = await startBridge(identity, grant, script);
  t.after(() => bridge.close());
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  if (storedGrant) {
    await storage.update('bridge-setlist', () => ({
      grant,
      root: ROOT,
      namespace: NAMESPACE,
      endpoints: [],
    }));
  }
  const records = await grantRecord(storage, 'bridge-setlist');
  const client = new Bridge({
    service: 'setlist',
    identity,
    records,
    openSocket: socketOpener(port ?? bridge.port, []),
  });
  t.after(() => client.disconnect());
  const library = new Library({ storage, Core });
  const flow = new PairingFlow({ storage, records, bridge: client, library, identity });
  const stages = [];
  flow.addEventListener('stage', (event) => stages.push(event.detail.stage));
  return { identity, grant, bridge, storage, client, library, flow, stages };
}

test('a pairing link pairs, runs one exchange and clears the pending link', async (t) => {
  const { bridge, storage, flow, stages, grant } = await browser(t);
  assert.equal(await flow.start(link(bridge.port)), 'ready');
  assert.deepEqual(stages, ['connecting', 'library', 'ready']);
  assert.equal(bridge.received[0].type, 'pair');
  assert.deepEqual(
    bridge.requests().map((m) => [m.path, m.seq]),
    [['library/exchange', 1]],
  );
  assert.deepEqual(await storage.get('pending-pair-setlist'), {});
  assert.equal((await storage.get('bridge-setlist')).grant.payload, grant.payload);
});

test("a grant another window stored meanwhile is kept over this window's pairing", async (t) => {
  const { bridge, storage, flow, grant } = await browser(t);
  const theirs = {
    grant: { ...grant, payload: '{"other":true}' },
    root: 'b'.repeat(64),
    namespace: 'band-9',
    endpoints: [],
  };
  await storage.update('bridge-setlist', () => theirs);
  assert.equal(await flow.start(link(bridge.port)), 'offline');
  assert.equal(
    flow.error,
    'De koppeling is in een ander venster gewijzigd; het oude antwoord is genegeerd.',
  );
  assert.deepEqual(await storage.get('bridge-setlist'), theirs);
  assert.equal(
    (await storage.get('pending-pair-setlist')).data.token,
    TOKEN,
    'the link stays pending',
  );
});

test('a browser holding a valid grant of the same band proves it instead of pairing again', async (t) => {
  const { bridge, flow } = await browser(t, { storedGrant: true });
  assert.equal(await flow.start(link(bridge.port)), 'ready');
  assert.equal(bridge.received[0].type, 'auth');
});

test('an expired or unreachable pairing keeps its pending link and says why', async (t) => {
  const expired = await browser(t);
  await expired.storage.update('pending-pair-setlist', () => ({
    data: { token: TOKEN },
    expires: Date.now() - 1,
  }));
  assert.equal(await expired.flow.resume(), 'expired');
  assert.deepEqual(expired.bridge.received, []);

  const live = await startBridge(await browserIdentity(), {}, {});
  const closedPort = live.port;
  await live.close();
  const unreachable = await browser(t, { port: closedPort });
  assert.equal(await unreachable.flow.start(link(closedPort)), 'help');
  assert.equal(
    unreachable.flow.certificate,
    `/api/bandapp/v1/browser/profile/${ROOT}.mobileconfig`,
  );
  assert.equal((await unreachable.storage.get('pending-pair-setlist')).data.token, TOKEN);
  assert.equal(await unreachable.flow.start('#koppelen=bm9n'), 'idle');
  assert.equal(unreachable.flow.error, 'Koppelcode ongeldig.');
});

test('over TLS "lead" asks for an update even when the band device announces it; self and follow are stored', async (t) => {
  const { bridge, storage, client, library, flow } = await browser(t);
  await flow.start(link(bridge.port));
  const show = new ShowMode({ storage, library, bridge: client });
  assert.equal(await show.mode(), 'follow', 'without a choice the device follows');
  await assert.rejects(show.set('lead'), {
    message: 'Werk de Diredadi-app op het brugtoestel bij om Mij volgen te gebruiken.',
  });
  assert.deepEqual(
    bridge.requests().map((m) => m.path),
    ['library/exchange'],
  );
  assert.equal(await show.set('self'), 'self');
  assert.deepEqual(await storage.get('web-follow'), { enabled: false });
  assert.equal(await show.mode(), 'self');
});

test('a position followed in the last 8 s refuses song choices on this device, while connected', () => {
  let now = 100000;
  const bridge = { ready: true };
  const show = new ShowMode({ storage: null, library: null, bridge, now: () => now });
  show.guardSelection();
  show.followed();
  now += 7999;
  assert.throws(() => show.guardSelection(), {
    message: 'Dit apparaat volgt de nummerkeuze van de band.',
  });
  // Cut off from the band, nobody is followed: the choice is this device's own again.
  bridge.ready = false;
  assert.equal(show.followingLive(), false);
  show.guardSelection();
  bridge.ready = true;
  now += 1;
  show.guardSelection();
});
