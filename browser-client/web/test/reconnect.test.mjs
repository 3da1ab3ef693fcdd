import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import WebSocket from 'ws';
import { Bridge, backoffMs } from '../src/bridge.js';
import {
  BRIDGE_ID,
  ROOT,
  NAMESPACE,
  browserIdentity,
  grantFor,
  memoryRecords,
  startBridge,
  target,
} from './scripted-bridge.mjs';

const OTHER_ID = '7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d';

// Opens the socket on 127.0.0.1 at the port the client's address names.
function portOpener(urls) {
  return (url) => {
    urls.push(url);
    return new WebSocket(`ws://127.0.0.1:${new URL(url).port}/v1/ws`);
  };
}

// A port on 127.0.0.1 that nothing listens on any more.
async function deadPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const endpoint = (port, id = BRIDGE_ID) => ({
  ...target(port),
  id,
  host: `${id}.setlist.morvel.local`,
});

async function saved(t, endpoints, identity, grant, { now } = {}) {
  const urls = [];
  const client = new Bridge({
    service: 'setlist',
    identity,
    records: memoryRecords({ grant, root: ROOT, namespace: NAMESPACE, endpoints }),
    openSocket: portOpener(urls),
    ...(now ? { now } : {}),
  });
  t.after(() => client.disconnect());
  return { client, urls };
}

test('reconnect probes the saved endpoints eight at a time and proves its grant on the first live one', async (t) => {
  const identity = await browserIdentity();
  const grant = grantFor(identity);
  const live = await startBridge(identity, grant, {});
  // A bridge of another band device at an address saved for this one: its challenge does not match.
  const stranger = await startBridge(identity, grant, {
    challenge: (c) => ({ ...c, bridge: OTHER_ID }),
  });
  t.after(() => Promise.all([live.close(), stranger.close()]));
  const dead = await Promise.all(Array.from({ length: 8 }, deadPort));
  const endpoints = [
    ...dead.map((port) => endpoint(port)),
    endpoint(stranger.port),
    endpoint(live.port),
  ];
  const { client, urls } = await saved(t, endpoints, identity, grant);
  await client.reconnect();
  assert.equal(client.ready, true);
  assert.equal(client.target.port, live.port);
  const ports = urls.map((url) => Number(new URL(url).port));
  assert.deepEqual(ports.slice(0, 8), dead, 'the first eight probed together');
  assert.deepEqual(
    ports.slice(8),
    [stranger.port, live.port, live.port],
    'then the rest, then the live one for real',
  );
  assert.deepEqual(stranger.received, [], 'a probe answers nothing');
  assert.deepEqual(
    live.received.map((m) => m.type ?? 'proof'),
    ['auth', 'proof'],
  );
});

test('failed reconnects back off 1, 2, 4, 8, 16 and 30 s; without a saved band nothing is tried', async (t) => {
  assert.deepEqual(
    [1, 2, 3, 4, 5, 6, 9].map(backoffMs),
    [1000, 2000, 4000, 8000, 16000, 30000, 30000],
  );
  const identity = await browserIdentity();
  let now = 1000000;
  const { client, urls } = await saved(
    t,
    [endpoint(await deadPort())],
    identity,
    grantFor(identity),
    { now: () => now },
  );
  const waits = [];
  for (let attempt = 0; attempt < 3; attempt += 1) {
    await assert.rejects(client.reconnect());
    waits.push(client.retryAt - now);
    await assert.rejects(client.reconnect(), 'too early: refused without a socket');
    now = client.retryAt;
  }
  assert.deepEqual(waits, [1000, 2000, 4000]);
  assert.equal(urls.length, 3);

  const { client: unpaired, urls: none } = await saved(t, [], identity, null);
  await assert.rejects(unpaired.reconnect(), {
    message: 'Nog niet gekoppeld met een bandtoestel.',
  });
  assert.deepEqual(none, []);
});

test('suspended, nothing connects; resuming reconnects; a closed connection stays closed', async (t) => {
  const identity = await browserIdentity();
  const grant = grantFor(identity);
  const band = await startBridge(identity, grant, {});
  t.after(() => band.close());
  const { client } = await saved(t, [endpoint(band.port)], identity, grant);
  await client.reconnect();
  const statuses = [];
  client.addEventListener('status', (event) => statuses.push(event.detail));
  client.suspend(true);
  assert.equal(client.ready, false);
  await assert.rejects(client.reconnect(), {
    message: 'De bandverbinding rust zolang dit apparaat niet gebruikt wordt.',
  });
  await assert.rejects(client.request('library/exchange', {}), {
    message: 'De lokale brug is offline.',
  });
  client.suspend(false);
  await new Promise((resolve) => client.addEventListener('status', resolve, { once: true }));
  assert.equal(client.ready, true);
  assert.deepEqual(
    statuses.map((s) => s.ready),
    [false, true],
  );

  client.disconnect();
  await assert.rejects(client.reconnect(), { message: 'Verbinding gesloten.' });
});

test('tryAlternative moves to another live band device at most every 10 s, and stays without one', async (t) => {
  const identity = await browserIdentity();
  const grant = grantFor(identity);
  const first = await startBridge(identity, grant, {});
  const second = await startBridge(identity, grant, {
    challenge: (c) => ({ ...c, bridge: OTHER_ID }),
  });
  t.after(() => Promise.all([first.close(), second.close()]));
  let now = 5000000;
  const { client } = await saved(
    t,
    [endpoint(first.port), endpoint(second.port, OTHER_ID)],
    identity,
    grant,
    { now: () => now },
  );
  await client.reconnect();
  assert.equal(client.target.id, BRIDGE_ID);
  assert.equal(await client.tryAlternative(), true);
  assert.equal(client.ready, true);
  assert.equal(client.target.id, OTHER_ID);
  assert.equal(await client.tryAlternative(), false, 'within 10 s');
  now += 10000;
  await second.close();
  await first.close();
  assert.equal(await client.tryAlternative(), false, 'no other live device: nothing moves');
});

test('the directory is asked at most once a minute with a signed request; only a valid answer is merged', async (t) => {
  const identity = await browserIdentity();
  const grant = grantFor(identity);
  const band = await startBridge(identity, grant, {
    challenge: (c) => ({ ...c, bridge: OTHER_ID }),
  });
  t.after(() => band.close());
  const directory = (endpoints, extra = {}) =>
    JSON.stringify({
      protocol: 'morvel-browser-directory-1',
      root: ROOT,
      namespace: NAMESPACE,
      service: 'setlist',
      endpoints,
      ...extra,
    });
  const listed = endpoint(band.port, OTHER_ID);
  const ignored = [
    ['over 40,000 characters', directory([listed], { padding: 'x'.repeat(40000) })],
    ['another protocol', directory([listed], { protocol: 'morvel-browser-directory-2' })],
    ['another band', directory([listed], { namespace: 'band-9' })],
    ['65 endpoints', directory(Array.from({ length: 65 }, () => listed))],
  ];
  let now = 7000000;
  for (const [name, text] of ignored) {
    const heard = [];
    const { client } = await saved(t, [endpoint(await deadPort())], identity, grant, {
      now: () => now,
    });
    client.fetch = async () => ({ status: 200, text: async () => text });
    client.onDirectory = (endpoints) => heard.push(endpoints);
    await assert.rejects(client.reconnect(), name);
    assert.deepEqual(heard, [], name);
    assert.equal(client.savedEndpoints().length, 1, name);
  }

  const asked = [];
  const heard = [];
  const { client } = await saved(t, [endpoint(await deadPort())], identity, grant, {
    now: () => now,
  });
  client.fetch = async (url, init) => {
    asked.push({ url, body: JSON.parse(init.body) });
    return { status: 200, text: async () => directory([listed]) };
  };
  client.onDirectory = (endpoints) => heard.push(endpoints.map((e) => e.id));
  await client.reconnect();
  assert.equal(client.target.id, OTHER_ID, 'reached through the endpoint the directory named');
  assert.deepEqual(heard, [[BRIDGE_ID, OTHER_ID]]);
  const [{ url, body }] = asked;
  assert.equal(url, '/api/bandapp/v1/browser/directory');
  const { kBrowserDirectoryLabel } = await import('../src/constants.js');
  const hash = Buffer.from(
    await crypto.subtle.digest('SHA-256', new TextEncoder().encode(grant.payload)),
  ).toString('hex');
  const text = [
    kBrowserDirectoryLabel,
    'setlist',
    identity.id,
    String(body.milliseconds),
    body.nonce,
    hash,
  ].join('\0');
  assert.equal(
    await crypto.subtle.verify(
      { name: 'ECDSA', hash: 'SHA-256' },
      identity.publicKey,
      Buffer.from(body.proof, 'base64'),
      new TextEncoder().encode(text),
    ),
    true,
  );
  client.fail('weg');
  now += 59999;
  await client.reconnect().catch(() => {});
  assert.equal(asked.length, 1, 'not again within a minute');
});

const WITHDRAWN = 'Webkoppeling is gestopt of ingetrokken';

// A band device that admits this browser `admitted` times, then refuses its link after the
// proof; `live` ends the admitted connection at its first request with that sentence.
async function refusing(t, identity, grant, { admitted = 0, live = false, sentence = WITHDRAWN }) {
  let connections = 0;
  const band = await startBridge(identity, grant, {
    ready: (ready) => {
      connections += 1;
      return connections <= admitted ? ready : { type: 'error', error: sentence };
    },
    onRequest: (message, socket) => {
      if (live) {
        socket.send(JSON.stringify({ type: 'error', error: sentence }));
      }
    },
  });
  t.after(() => band.close());
  return band;
}

test('a link refused right after its proof is withdrawn; a stopped bridge, another refusal or an ending grant is not', async (t) => {
  const identity = await browserIdentity();
  const hour = Math.floor(Date.now() / 1000) + 3600;
  const cases = [
    { name: 'refused after the proof', grant: { expires: hour }, withdrawn: true },
    {
      name: 'another sentence',
      grant: { expires: hour },
      sentence: 'Brug niet ingericht',
      withdrawn: false,
    },
    // Expired by the band device's clock: the grant ends anyway, its data stays.
    {
      name: 'a grant in its last minutes',
      grant: { expires: Math.floor(Date.now() / 1000) + 120 },
      withdrawn: false,
    },
  ];
  for (const { name, grant: options, sentence, withdrawn } of cases) {
    const grant = grantFor(identity, options);
    const band = await refusing(t, identity, grant, { sentence });
    const { client } = await saved(t, [endpoint(band.port)], identity, grant);
    const revoked = [];
    client.addEventListener('revoked', (event) => revoked.push(event.detail));
    await assert.rejects(client.reconnect(), { message: sentence ?? WITHDRAWN }, name);
    assert.deepEqual(revoked, withdrawn ? [{ error: WITHDRAWN }] : [], name);
    // A withdrawn link is not dialled again; anything else is, after its back-off.
    const again = await client.reconnect().then(
      () => null,
      (error) => error.message,
    );
    assert.equal(again, withdrawn ? 'Verbinding gesloten.' : (sentence ?? WITHDRAWN), name);
  }

  // The sentence on a connection that was ready (the desktop quitting, its bridge switched off)
  // ends only that connection: nothing is withdrawn until a new proof is refused.
  const grant = grantFor(identity, { expires: hour });
  const band = await refusing(t, identity, grant, { admitted: 1, live: true });
  const { client } = await saved(t, [endpoint(band.port)], identity, grant);
  const revoked = [];
  client.addEventListener('revoked', (event) => revoked.push(event.detail));
  await client.reconnect();
  await assert.rejects(client.request('library/exchange', {}), { message: WITHDRAWN });
  assert.deepEqual(revoked, []);
  assert.equal(client.error, WITHDRAWN);
  await assert.rejects(client.reconnect(), { message: WITHDRAWN });
  assert.deepEqual(revoked, [{ error: WITHDRAWN }]);
});

test('without network the connection ends at once; with it back the next attempt runs at once', async (t) => {
  const identity = await browserIdentity();
  const grant = grantFor(identity);
  const band = await startBridge(identity, grant, {});
  t.after(() => band.close());
  let now = 1000000;
  const dead = await deadPort();
  const records = memoryRecords({
    grant,
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [endpoint(band.port)],
  });
  const urls = [];
  const client = new Bridge({
    service: 'setlist',
    identity,
    records,
    openSocket: portOpener(urls),
    now: () => now,
  });
  t.after(() => client.disconnect());
  await client.reconnect();
  const statuses = [];
  client.addEventListener('status', (event) => statuses.push(event.detail));
  const pending = client.request('library/exchange', {});
  client.networkChanged(false);
  const offline =
    'Dit apparaat heeft geen netwerk. Het bandtoestel is niet bereikbaar; zodra het netwerk terug is, wordt meteen opnieuw verbonden.';
  assert.equal(client.ready, false);
  assert.deepEqual(statuses, [{ ready: false, error: offline }]);
  await assert.rejects(pending, { message: offline }, 'the exchange names no command');
  // Said again while already down, so the page's line tells it.
  client.networkChanged(false);
  assert.deepEqual(statuses.at(-1), { ready: false, error: offline });

  // While it was away the attempts failed and backed off far.
  records.set({ ...records.get(), endpoints: [endpoint(dead)] });
  for (let attempt = 0; attempt < 5; attempt += 1) {
    await assert.rejects(client.reconnect());
    now = client.retryAt;
  }
  await assert.rejects(client.reconnect());
  assert.equal(client.retryAt - now, 30000);
  records.set({ ...records.get(), endpoints: [endpoint(band.port)] });
  const back = new Promise((resolve) =>
    client.addEventListener('status', (event) => event.detail.ready && resolve(), { once: false }),
  );
  client.networkChanged(true);
  await back;
  assert.equal(client.ready, true);
  assert.equal(client.retryAt, 0);
});
