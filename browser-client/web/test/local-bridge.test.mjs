import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { handOverTicket } from '../src/local-access.js';
import { LocalBridge } from '../src/local-bridge.js';
import { ShowMode } from '../src/show-mode.js';
import { Library, Storage } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import { BRIDGE_ID } from './scripted-bridge.mjs';
import { loadTestCore } from './test-core.mjs';
import { GOOD_STATUS, replying, startLocal } from './scripted-local.mjs';

const TICKET = {
  payload: '{"version":1}',
  signature: 'c2ln',
  certificate: 'Y2VydA==',
  intermediate: 'aW50',
};

async function local(t, script, now = () => Date.now()) {
  const server = await startLocal(script);
  t.after(() => server.close());
  const client = new LocalBridge({
    service: 'setlist',
    origin: server.origin,
    openSocket: (url) => new WebSocket(url),
    now,
  });
  t.after(() => client.disconnect());
  return { server, client };
}

test('the ticket leaves the address, opens the session, and the local socket is ready with "auth-local"', async (t) => {
  const { server, client } = await local(t, { onRequest: replying((m) => ({ seq: m.seq })) });
  const events = [];
  const handed = await handOverTicket({
    fragment: `#local=${encodeURIComponent(JSON.stringify(TICKET))}`,
    origin: server.origin,
    replaceAddress: () => events.push('address'),
    signal: () => events.push('morvel-local-session'),
  });
  assert.equal(handed, true);
  assert.deepEqual(events, ['address', 'morvel-local-session']);
  assert.deepEqual(server.seen.sessions, [{ ticket: TICKET }]);
  await client.reconnect();
  assert.deepEqual(server.seen.received, [{ type: 'auth-local' }]);
  assert.deepEqual(client.features, [
    'duvo-1',
    'show-mode-1',
    'show-mode-2',
    'usb-samples-1',
    'agenda-1',
  ]);
  assert.equal(client.member, null);
  assert.equal(client.writable, false);
  assert.deepEqual(
    [await client.request('activity/touch', {}), await client.request('activity/touch', {})],
    [{ seq: 1 }, { seq: 2 }],
  );
});

test('the local status must name a ready, authenticated session of this app without a member', async (t) => {
  const cases = [
    [{ ...GOOD_STATUS, authenticated: false }, 'Log online in om je lokale Diredadi te openen.'],
    [
      { ...GOOD_STATUS, ready: false },
      'Open Diredadi op het bandtoestel en schakel de lokale verbinding in.',
    ],
    [{ ...GOOD_STATUS, member: 'Anne' }, 'Persoonlijke lokale toegang ontbreekt.'],
    [{ ...GOOD_STATUS, writable: true }, 'Persoonlijke lokale toegang ontbreekt.'],
    [{ ...GOOD_STATUS, service: 'mix' }, 'Persoonlijke lokale toegang ontbreekt.'],
    [
      JSON.stringify({ ...GOOD_STATUS, filler: 'x'.repeat(16384) }),
      'Het antwoord van de lokale Diredadi is te groot.',
    ],
  ];
  for (const [status, sentence] of cases) {
    const { server, client } = await local(t, { status: () => status });
    await assert.rejects(client.reconnect(), { message: sentence });
    assert.deepEqual(server.seen.received, [], 'no socket without a good status');
  }
});

test('failed attempts back off 1, 2, 4, 8, 16 s and then 30 s, and nothing is asked meanwhile', async (t) => {
  let now = 1_000_000;
  const { server, client } = await local(
    t,
    { status: () => ({ ...GOOD_STATUS, ready: false }) },
    () => now,
  );
  const waits = [];
  for (let failure = 1; failure <= 7; failure += 1) {
    await assert.rejects(client.reconnect());
    waits.push(client.retryAt - now);
    now = client.retryAt - 1;
    await assert.rejects(client.reconnect());
    assert.equal(server.seen.statusReads, failure, 'an attempt within the wait reaches nothing');
    now += 1;
  }
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 16000, 30000, 30000]);
});

test('a reply of another epoch or a local session renewed elsewhere ends the connection', async (t) => {
  const stale = (m, socket) =>
    socket.send(
      JSON.stringify({ type: 'reply', id: m.id, epoch: crypto.randomUUID(), ok: true, value: {} }),
    );
  const { client } = await local(t, { onRequest: stale });
  await client.reconnect();
  // A command is told that it was lost; the page's own background work gets the reason.
  const command = client.request('show/mode', { mode: 'follow' });
  const touch = client.request('activity/touch', {});
  await assert.rejects(command, {
    message: 'Verbinding onderbroken. De opdracht wordt niet opnieuw verstuurd.',
  });
  await assert.rejects(touch, { message: 'Het bandtoestel antwoordde voor een oude verbinding.' });
  assert.equal(client.ready, false);

  const renewed = await local(t, { onRequest: replying(() => ({})) });
  await renewed.client.reconnect();
  renewed.client.sessionChanged();
  assert.equal(renewed.client.error, 'Lokale toegang is vernieuwd. Maak opnieuw verbinding.');
  await assert.rejects(renewed.client.request('activity/touch', {}), {
    message: 'De lokale brug is offline.',
  });
});

test('in local mode this device leads: it publishes its song, and falls back to following when replaced', async (t) => {
  const Core = await loadTestCore();
  const leader = '11111111-2222-4333-8444-555555555555';
  const claim = { version: 1, leader, milliseconds: 5000, counter: 1, choice: leader };
  const { server, client } = await local(t, {
    onRequest: replying((m) => (m.path === 'show/mode' ? { leadership: claim } : {})),
  });
  await client.reconnect();
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  const library = new Library({ storage, Core });
  const song = '3f0c2a61-8d1e-4c55-9a07-1b2c3d4e5f60';
  await library.request('song/edit', {
    song: { id: song, title: 'Zeewind', artist: 'MORVEL' },
    heads: [],
  });
  await library.request('song/select', { id: song });
  const show = new ShowMode({ storage, library, bridge: client });
  assert.equal(await show.set('lead'), 'lead');
  assert.equal((await storage.get('web-follow')).bridge, BRIDGE_ID);
  const [mode, position] = server.requests();
  assert.deepEqual(mode.body, { mode: 'lead' });
  assert.equal(position.path, 'show/position');
  assert.equal(position.body.position.current, song);
  assert.equal(position.body.expected.counter, 1);
  assert.equal(await show.accept(claim), 'lead');
  assert.equal(
    await show.accept({
      ...claim,
      milliseconds: 6000,
      leader: 'aaaaaaaa-2222-4333-8444-555555555555',
    }),
    'follow',
  );
  assert.deepEqual(await storage.get('web-follow'), { enabled: true });
});
