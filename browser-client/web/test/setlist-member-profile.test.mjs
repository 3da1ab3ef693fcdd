import { test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { Bridge } from '../src/bridge.js';
import { handOverTicket, localTicketKey } from '../src/local-access.js';
import { LocalBridge } from '../src/local-bridge.js';
import { memberProfile } from '../src/setlist-member-profile.js';
import { commandEntry } from '../src/setlist.js';
import { Storage, grantRecord } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import {
  ROOT,
  NAMESPACE,
  browserIdentity,
  grantFor,
  socketOpener,
  startBridge,
  target,
} from './scripted-bridge.mjs';
import { replying, startLocal } from './scripted-local.mjs';

const TICKET = {
  payload: '{"member":"library"}',
  signature: 's',
  certificate: 'c',
  intermediate: 'i',
};

test('the profile requests carry the local ticket; a message over 307,200 bytes is not sent', async (t) => {
  const identity = await browserIdentity();
  const grant = grantFor(identity, { writable: false });
  const band = await startBridge(identity, grant, {
    onRequest: (m, socket) =>
      socket.send(JSON.stringify({ type: 'reply', id: m.id, ok: true, value: { path: m.path } })),
  });
  t.after(() => band.close());
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  await storage.update('bridge-setlist', () => ({
    grant,
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [target(band.port)],
  }));
  const bridge = new Bridge({
    service: 'setlist',
    identity,
    records: await grantRecord(storage, 'bridge-setlist'),
    openSocket: socketOpener(band.port, []),
  });
  t.after(() => bridge.disconnect());
  await bridge.reconnect();
  const profile = memberProfile({ bridge, storage });

  await assert.rejects(profile.read(), {
    message: 'Log online in om je persoonlijke instellingen te gebruiken.',
  });
  await storage.update('web-password-setlist', () => ({
    root: ROOT,
    namespace: NAMESPACE,
    local_ticket: TICKET,
  }));
  assert.deepEqual(await profile.read(), { path: 'member-profile/cloud' });
  await profile.write({ theme: 'donker' }, '3');
  await profile.exchange(null);
  assert.deepEqual(
    band.requests().map((m) => [m.path, m.body]),
    [
      ['member-profile/cloud', { ticket: TICKET, method: 'GET', body: null }],
      [
        'member-profile/cloud',
        { ticket: TICKET, method: 'PUT', body: { theme: 'donker' }, if_match: '3' },
      ],
      ['member-profile/lan', { snapshot: null, ticket: TICKET }],
    ],
  );
  const sent = band.requests().length;
  await assert.rejects(profile.exchange({ notes: 'x'.repeat(307200) }), {
    message: 'Profielbericht is te groot',
  });
  assert.equal(band.requests().length, sent);
});

// The desktop page's profile area asks through "show_api" as on the desktop; the command entry
// hands those requests to the band connection with the ticket, and only the keys the bridge
// takes.
test("the page's profile requests reach the band device through the command entry", async (t) => {
  const identity = await browserIdentity();
  const grant = grantFor(identity, { writable: false });
  const band = await startBridge(identity, grant, {
    onRequest: (m, socket) =>
      socket.send(
        JSON.stringify({ type: 'reply', id: m.id, ok: true, value: { status: 200, value: {} } }),
      ),
  });
  t.after(() => band.close());
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  await storage.update('bridge-setlist', () => ({
    grant,
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [target(band.port)],
  }));
  await storage.update('web-password-setlist', () => ({
    root: ROOT,
    namespace: NAMESPACE,
    local_ticket: TICKET,
  }));
  const bridge = new Bridge({
    service: 'setlist',
    identity,
    records: await grantRecord(storage, 'bridge-setlist'),
    openSocket: socketOpener(band.port, []),
  });
  t.after(() => bridge.disconnect());
  await bridge.reconnect();
  const invoke = commandEntry({ memberProfile: memberProfile({ bridge, storage }) });
  const asked = [
    [{ method: 'GET' }, { ticket: TICKET, method: 'GET', body: null }],
    [
      { method: 'GET', if_match: '"4"', body: { x: 1 } },
      { ticket: TICKET, method: 'GET', body: null },
    ],
    [
      { method: 'PUT', if_match: '"4"', body: { protocol: 'p' } },
      { ticket: TICKET, method: 'PUT', body: { protocol: 'p' }, if_match: '"4"' },
    ],
    [
      { method: 'PUT', if_match: 4, body: null },
      { ticket: TICKET, method: 'PUT', body: null },
    ],
  ];
  for (const [body] of asked) {
    assert.deepEqual(await invoke('show_api', { path: 'member-profile/cloud', body }), {
      status: 200,
      value: {},
    });
  }
  await invoke('show_api', { path: 'member-profile/lan', body: { snapshot: null, extra: 1 } });
  assert.deepEqual(
    band.requests().map((m) => [m.path, m.body]),
    [
      ...asked.map(([, sent]) => ['member-profile/cloud', sent]),
      ['member-profile/lan', { snapshot: null, ticket: TICKET }],
    ],
  );
});

// On a band device's plain-HTTP local page: the ticket the page handed over to the local access
// server is kept, and the profile requests show it over the local socket; the online login's
// record is not what counts there.
test("on the band device's local page the profile shows the ticket handed over there", async (t) => {
  const server = await startLocal({ onRequest: replying((m) => ({ path: m.path })) });
  t.after(() => server.close());
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  await storage.update('web-password-setlist', () => ({ local_ticket: { payload: 'online' } }));
  const keep = (ticket) => storage.update(localTicketKey('setlist'), () => ({ ticket }));
  const fragment = `#local=${encodeURIComponent(JSON.stringify(TICKET))}`;

  // A ticket the server refuses is not kept.
  const refusing = async () => ({ status: 401, text: async () => '{}' });
  await assert.rejects(
    handOverTicket({ fragment, origin: server.origin, replaceAddress() {}, fetch: refusing, keep }),
    { message: 'Log online in om je lokale Diredadi te openen.' },
  );
  assert.equal(await storage.get(localTicketKey('setlist')), null);

  assert.equal(
    await handOverTicket({ fragment, origin: server.origin, replaceAddress() {}, keep }),
    true,
  );
  const bridge = new LocalBridge({
    service: 'setlist',
    origin: server.origin,
    openSocket: (url) => new WebSocket(url),
  });
  t.after(() => bridge.disconnect());
  await bridge.reconnect();
  const profile = memberProfile({ bridge, storage, local: true });
  assert.deepEqual(await profile.read(), { path: 'member-profile/cloud' });
  await profile.write({ theme: 'donker' }, '3');
  await profile.exchange(null);
  assert.deepEqual(
    server.requests().map((m) => [m.path, m.body]),
    [
      ['member-profile/cloud', { ticket: TICKET, method: 'GET', body: null }],
      [
        'member-profile/cloud',
        { ticket: TICKET, method: 'PUT', body: { theme: 'donker' }, if_match: '3' },
      ],
      ['member-profile/lan', { snapshot: null, ticket: TICKET }],
    ],
  );
});
