import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  BAD_ENDPOINT,
  Bridge,
  checkEndpoint,
  pairingFragment,
  MAX_MESSAGE,
  randomUuid,
  sha256,
  sha256Bytes,
  uuid,
} from '../src/bridge.js';
import { createHash, randomBytes } from 'node:crypto';
import { exchangeOnce } from '../src/exchange.js';
import {
  BRIDGE_ID,
  ROOT,
  NAMESPACE,
  browserIdentity,
  grantFor,
  manualTimers,
  memoryRecords,
  socketOpener,
  startBridge,
  target,
} from './scripted-bridge.mjs';

const TOKEN = 'c'.repeat(64);
const link = (array) => `#koppelen=${Buffer.from(JSON.stringify(array)).toString('base64url')}`;
const good = [2, 'setlist', BRIDGE_ID, 47123, ROOT, NAMESPACE, TOKEN, 1900000000];

// The page over plain HTTP on the band's network has neither crypto.subtle nor randomUUID:
// its own SHA-256 must agree with the real one at every padding edge, its UUIDs be version 4.
test('the portable SHA-256 and random UUID agree with the crypto interface', async () => {
  for (const length of [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 70000]) {
    const bytes = new Uint8Array(randomBytes(length));
    const expected = createHash('sha256').update(bytes).digest('hex');
    assert.equal(Buffer.from(sha256Bytes(bytes)).toString('hex'), expected, `${length} bytes`);
    assert.equal(Buffer.from(await sha256(bytes, undefined)).toString('hex'), expected);
  }
  const seen = new Set();
  for (let n = 0; n < 200; n += 1) {
    const id = randomUuid();
    assert.ok(uuid(id), id);
    seen.add(id);
  }
  assert.equal(seen.size, 200);
  // Whatever the random bytes, the version and variant bits are set.
  assert.ok(uuid(randomUuid((bytes) => bytes.fill(0xff))));
  assert.ok(uuid(randomUuid((bytes) => bytes.fill(0))));
});

test('the pairing fragment table', () => {
  const data = pairingFragment(link(good), 'setlist');
  assert.equal(data.version, 1);
  assert.equal(data.host, `${BRIDGE_ID}.setlist.morvel.local`);
  assert.equal(data.certificate, `/api/bandapp/v1/browser/profile/${ROOT}.mobileconfig`);
  const cases = [
    ['seven elements', link(good.slice(0, 7)), 'Koppelcode ongeldig.'],
    ['first element 1', link([1, ...good.slice(1)]), 'Koppelcode ongeldig.'],
    ['another service', link([2, 'mix', ...good.slice(2)]), 'Koppelcode ongeldig.'],
    ['expiry zero', link([...good.slice(0, 7), 0]), 'Koppelcode ongeldig.'],
    ['no JSON', '#koppelen=bm9nIGdlZW4', 'Koppelcode ongeldig.'],
    ['other fragment', '#local=x', 'Koppelcode ongeldig.'],
    ['over 6000 characters', `#koppelen=${'A'.repeat(5991)}`, 'Koppelcode is te groot.'],
  ];
  for (const [name, fragment, sentence] of cases) {
    assert.throws(() => pairingFragment(fragment, 'setlist'), { message: sentence }, name);
  }
});

async function connected(t, { grantOptions, script, pairing = true } = {}) {
  const identity = await browserIdentity();
  const grant = grantFor(identity, grantOptions);
  const bridge = await startBridge(identity, grant, script);
  t.after(() => bridge.close());
  const timers = manualTimers();
  const urls = [];
  const client = new Bridge({
    service: 'setlist',
    identity,
    records: memoryRecords(),
    openSocket: socketOpener(bridge.port, urls),
    timers,
  });
  t.after(() => client.disconnect());
  const attempt = client.connect(
    target(bridge.port),
    pairing ? pairingFragment(link(good), 'setlist') : null,
  );
  return { identity, grant, bridge, client, timers, urls, attempt };
}

test('pairs, proves with the browser key and is ready with the TLS features only', async (t) => {
  const { bridge, client, urls, attempt } = await connected(t);
  await attempt;
  assert.deepEqual(urls, [`wss://${BRIDGE_ID}.setlist.morvel.local:${bridge.port}/v1/ws`]);
  assert.equal(bridge.received[0].type, 'pair');
  assert.equal(bridge.received[0].token, TOKEN);
  assert.deepEqual(bridge.proofs, [true]);
  assert.equal(client.ready, true);
  // The lead mode and the samples need an updated band device over TLS, whatever it announces.
  assert.deepEqual(client.features, ['duvo-1', 'agenda-1']);
});

test('a challenge whose nonce has 63 hex digits ends the attempt', async (t) => {
  const { bridge, attempt } = await connected(t, {
    script: { challenge: (c) => ({ ...c, nonce: 'b'.repeat(63) }) },
  });
  await assert.rejects(attempt, { message: 'De brugidentiteit klopt niet.' });
  assert.deepEqual(bridge.received, [], 'nothing answered to a bridge that is not the one paired');
});

test('a ready with another writable ends the attempt', async (t) => {
  const { client, attempt } = await connected(t, {
    script: { ready: (r) => ({ ...r, writable: false }) },
  });
  await assert.rejects(attempt, { message: 'Brugrechten gewijzigd.' });
  assert.equal(client.ready, false);
});

test("a refusal before ready ends the attempt with the bridge's own sentence", async (t) => {
  const refusal = { type: 'error', error: 'Webkoppeling is gestopt of ingetrokken' };
  const { client, attempt } = await connected(t, { script: { ready: () => refusal } });
  await assert.rejects(attempt, { message: 'Webkoppeling is gestopt of ingetrokken' });
  assert.equal(client.ready, false);
});

const OTHER = '7a2b3c4d-5e6f-4071-8293-a4b5c6d7e8f9';
const endpoint = (fields = {}) => ({
  id: OTHER,
  host: `${OTHER}.setlist.morvel.local`,
  port: 17770,
  root: ROOT,
  namespace: NAMESPACE,
  service: 'setlist',
  ...fields,
});

test('an endpoint is taken only in the host form of its id and service, on a port of 1024 to 65535', () => {
  assert.deepEqual(checkEndpoint(endpoint(), 'setlist'), endpoint());
  assert.deepEqual(
    checkEndpoint(endpoint({ name: ' \u0007Podium\u009f links ' }), 'setlist'),
    endpoint({ name: 'Podium links' }),
  );
  assert.equal(checkEndpoint(endpoint({ name: 'x'.repeat(90) }), 'setlist').name.length, 80);
  assert.deepEqual(
    checkEndpoint(
      {
        ...endpoint(),
        service: undefined,
        local_http_port: 17775,
        lan_ipv4: ['192.168.1.20'],
        public_key_hash: 'd'.repeat(64),
      },
      'setlist',
    ),
    {
      ...endpoint(),
      local_http_port: 17775,
      lan_ipv4: ['192.168.1.20'],
      public_key_hash: 'd'.repeat(64),
    },
    'as the directory gives them',
  );
  const refused = [
    ['another host', endpoint({ host: 'elders.example' })],
    ['the host of another id', endpoint({ host: `${BRIDGE_ID}.setlist.morvel.local` })],
    ['the host of another service', endpoint({ host: `${OTHER}.mix.morvel.local` })],
    ['another service', endpoint({ service: 'mix' })],
    [
      'an id that is no UUID version 4',
      endpoint({
        id: '7a2b3c4d-5e6f-1071-8293-a4b5c6d7e8f9',
        host: '7a2b3c4d-5e6f-1071-8293-a4b5c6d7e8f9.setlist.morvel.local',
      }),
    ],
    ['port 1023', endpoint({ port: 1023 })],
    ['port 65536', endpoint({ port: 65536 })],
    ['port as text', endpoint({ port: '17770' })],
    ['a short root', endpoint({ root: 'a'.repeat(63) })],
    ['an empty namespace', endpoint({ namespace: '' })],
    ['a namespace of 81', endpoint({ namespace: 'n'.repeat(81) })],
    ['a name that is no text', endpoint({ name: 5 })],
    ['no object', 'host:17770'],
  ];
  for (const [name, value] of refused) {
    assert.throws(() => checkEndpoint(value, 'setlist'), { message: BAD_ENDPOINT }, name);
  }
  assert.equal(checkEndpoint(endpoint({ port: 1024 }), 'setlist').port, 1024);
  assert.equal(checkEndpoint(endpoint({ port: 65535 }), 'setlist').port, 65535);
});

test('a ready naming an endpoint of another form ends the attempt, and nothing is stored', async (t) => {
  const { client, attempt } = await connected(t, {
    script: { ready: (r) => ({ ...r, endpoints: [endpoint({ host: 'elders.example' })] }) },
  });
  await assert.rejects(attempt, { message: BAD_ENDPOINT });
  assert.equal(client.ready, false);
  assert.equal(client.records.get(), null);
});

test('the endpoints a reply carries are merged into the saved ones; a list of the wrong form is not', async (t) => {
  let carried = [];
  const script = {
    onRequest: (m, socket) =>
      socket.send(
        JSON.stringify({ type: 'reply', id: m.id, ok: true, value: {}, endpoints: carried }),
      ),
  };
  const { bridge, client, attempt } = await connected(t, { script });
  await attempt;
  const heard = [];
  client.addEventListener('endpoints', (event) =>
    heard.push(event.detail.endpoints.map((e) => e.id)),
  );
  carried = [endpoint({ name: 'Tweede' })];
  await client.request('show/mode', {});
  assert.deepEqual(
    client.records.get().endpoints.map((e) => e.id),
    [BRIDGE_ID, OTHER],
  );
  assert.deepEqual(heard, [[BRIDGE_ID, OTHER]]);
  carried = [endpoint({ port: 17771 }), endpoint({ id: BRIDGE_ID, host: 'elders.example' })];
  await client.request('show/mode', {});
  assert.deepEqual(
    client.records.get().endpoints.map((e) => e.port),
    [bridge.port, 17770],
  );
  assert.equal(heard.length, 1, 'a list with one endpoint of the wrong form changes nothing');
});

test('requests count seq 1, 2, 3 with context null on one connection', async (t) => {
  const script = {
    onRequest: (m, socket) =>
      socket.send(JSON.stringify({ type: 'reply', id: m.id, ok: true, value: { seen: m.seq } })),
  };
  const { bridge, client, attempt } = await connected(t, { script });
  await attempt;
  const answers = [];
  for (const path of ['activity/touch', 'show/mode', 'activity/touch']) {
    answers.push(await client.request(path, {}));
  }
  assert.deepEqual(answers, [{ seen: 1 }, { seen: 2 }, { seen: 3 }]);
  assert.deepEqual(
    bridge.requests().map((m) => [m.seq, m.context, m.epoch]),
    [
      [1, null, client.epoch],
      [2, null, client.epoch],
      [3, null, client.epoch],
    ],
  );
});

test('no reply in 12 s fails the request, closes the socket and sends nothing again', async (t) => {
  // A command of the user's is told it is not repeated; the page's own exchange and touch,
  // which nobody gave, say that the band device does not answer.
  const cases = [
    ['show/mode', 'Geen bevestiging ontvangen. De opdracht wordt niet herhaald.'],
    [
      'library/exchange',
      'Het bandtoestel antwoordt niet. De verbinding wordt opnieuw gemaakt; er is geen opdracht verloren.',
    ],
    [
      'activity/touch',
      'Het bandtoestel antwoordt niet. De verbinding wordt opnieuw gemaakt; er is geen opdracht verloren.',
    ],
  ];
  for (const [path, sentence] of cases) {
    const { bridge, client, timers, attempt } = await connected(t);
    await attempt;
    const statuses = [];
    client.addEventListener('status', (event) => statuses.push(event.detail));
    const sent = client.request(path, { digest: 'd' });
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.ok(timers.delays().includes(12000), path);
    timers.fire(12000);
    await assert.rejects(sent, { message: sentence }, path);
    assert.equal(client.ready, false, path);
    assert.deepEqual(statuses, [{ ready: false, error: sentence }], path);
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(bridge.requests().length, 1, path);
  }
});

function fakeLibrary(store) {
  return {
    digest: async () => 'digest-1',
    raw: async () => store,
    agendaRefreshedAt: async () => null,
    import: async () => {},
  };
}

test('a read-only link never sends the store; a writable one sends it until the band device has it', async (t) => {
  for (const writable of [false, true]) {
    const script = {
      onRequest: (m, socket) =>
        socket.send(
          JSON.stringify({
            type: 'reply',
            id: m.id,
            ok: true,
            value: { digest: m.body.store ? 'digest-1' : 'other', store: null },
          }),
        ),
    };
    const { bridge, client, attempt } = await connected(t, { grantOptions: { writable }, script });
    await attempt;
    const uploaded = {};
    await exchangeOnce(client, fakeLibrary('{"format":"morvel-sync-1"}'), uploaded);
    await exchangeOnce(client, fakeLibrary('{"format":"morvel-sync-1"}'), uploaded);
    const stores = bridge.requests().map((m) => 'store' in m.body);
    assert.deepEqual(stores, writable ? [true, false] : [false, false], `writable ${writable}`);
    assert.deepEqual(
      bridge.requests().map((m) => 'agenda_at' in m.body),
      [true, true],
    );
  }
});

test('a store that escapes past the message limit is not sent, and the connection stays', async (t) => {
  const script = {
    onRequest: (m, socket) =>
      socket.send(JSON.stringify({ type: 'reply', id: m.id, ok: true, value: { digest: 'x' } })),
  };
  const { bridge, client, attempt } = await connected(t, { script });
  await attempt;
  // Under 6 MiB as text; every quote and backslash doubles once the store is a JSON string.
  const store = `{"format":"morvel-sync-1","text":"${'\\"'.repeat(1_900_000)}"}`;
  assert.ok(store.length < 6 * 1024 * 1024 && JSON.stringify(store).length > MAX_MESSAGE);
  await assert.rejects(exchangeOnce(client, fakeLibrary(store), {}), {
    message: 'Bibliotheekpakket is te groot',
  });
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(bridge.requests().length, 0);
  assert.equal(client.ready, true);
  assert.deepEqual(await client.request('activity/touch', {}), { digest: 'x' });
  assert.equal(bridge.requests()[0].seq, 1, 'the refused message used no sequence number');
});

test('an assistant stream follows its frames in order; a frame that skips n ends it', async (t) => {
  const frames = {
    good: [
      [1, 'start', {}],
      [2, 'text', { text: 'Hallo' }],
      [3, 'result', { antwoord: 42 }],
      [4, 'end', {}],
    ],
    skipping: [
      [1, 'start', {}],
      [3, 'text', { text: 'later' }],
      [4, 'end', {}],
    ],
  };
  const script = {
    onRequest: (m, socket) => {
      socket.send(
        JSON.stringify({
          type: 'reply',
          id: m.id,
          ok: true,
          value: { accepted: true, stream: m.id },
        }),
      );
      for (const [n, event, data] of frames[m.body.kind]) {
        socket.send(JSON.stringify({ type: 'duvo', stream: m.id, n, event, data }));
      }
    },
  };
  const { client, attempt } = await connected(t, { script });
  await attempt;
  const seen = [];
  assert.deepEqual(await client.duvo('duvo/turn', { kind: 'good' }, (event) => seen.push(event)), {
    antwoord: 42,
  });
  assert.deepEqual(seen, ['start', 'text', 'result', 'end']);
  await assert.rejects(client.duvo('duvo/turn', { kind: 'skipping' }), {
    message: 'Duvo-antwoord onderbroken: onjuiste berichtvolgorde. Druk op OPNIEUW.',
  });
  await assert.rejects(client.duvo('duvo/help-prepare', {}), {
    message: 'Deze Duvo-webfunctie is niet toegestaan.',
  });
});
