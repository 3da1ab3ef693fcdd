import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  AutoFollow,
  localCandidates,
  privateIPv4,
  verifyLocalDiscovery,
} from '../src/auto-follow.js';
import { kLocalDiscoveryLabel } from '../src/constants.js';
import { offerLocalMix } from '../src/password-access.js';
import { Storage } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import { BRIDGE_ID, ROOT, NAMESPACE } from './scripted-bridge.mjs';

const SECOND_ID = '7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d';
const NOW = 1797148800000;
const encoder = new TextEncoder();

// A band device's discovery key: the DER public key, its hash and a signer of answers.
async function bandKey() {
  const keys = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, [
    'sign',
    'verify',
  ]);
  const der = Buffer.from(await crypto.subtle.exportKey('spki', keys.publicKey));
  const hash = Buffer.from(await crypto.subtle.digest('SHA-256', der)).toString('hex');
  const answer = async (fields, { payloadText } = {}) => {
    const payload = payloadText ?? JSON.stringify(fields);
    const signature = Buffer.from(
      await crypto.subtle.sign(
        { name: 'ECDSA', hash: 'SHA-256' },
        keys.privateKey,
        encoder.encode(`${kLocalDiscoveryLabel}\0${payload}`),
      ),
    ).toString('base64');
    return JSON.stringify({ payload, signature });
  };
  return { der: der.toString('base64'), hash, answer };
}

const expected = (key, nonce = 'n-1') => ({
  id: BRIDGE_ID,
  service: 'setlist',
  root: ROOT,
  namespace: NAMESPACE,
  nonce,
  public_key_hash: key.hash,
});
const fields = (key, extra = {}) => ({
  id: BRIDGE_ID,
  issued: NOW / 1000,
  namespace: NAMESPACE,
  nonce: 'n-1',
  protocol: 'morvel-local-discovery-1',
  public_key: key.der,
  root: ROOT,
  service: 'setlist',
  ...extra,
});

test('a discovery answer counts only when every field, the time, the key and the signature are right', async () => {
  const key = await bandKey();
  const other = await bandKey();
  assert.equal(await verifyLocalDiscovery(await key.answer(fields(key)), expected(key), NOW), true);
  assert.equal(
    await verifyLocalDiscovery(
      await key.answer(fields(key, { issued: NOW / 1000 - 30 })),
      expected(key),
      NOW,
    ),
    true,
  );
  const shortKey = Buffer.from(key.der, 'base64').subarray(0, 90).toString('base64');
  const cases = [
    ['issued 31 s ago', await key.answer(fields(key, { issued: NOW / 1000 - 31 }))],
    ['issued 31 s ahead', await key.answer(fields(key, { issued: NOW / 1000 + 31 }))],
    ['a key of 90 bytes', await key.answer(fields(key, { public_key: shortKey }))],
    ['an extra key', await key.answer(fields(key, { name: 'Toetsen' }))],
    ['a missing key', await key.answer((({ nonce, ...rest }) => rest)(fields(key)))],
    ['another nonce', await key.answer(fields(key, { nonce: 'n-2' }))],
    ['another band device', await key.answer(fields(key, { id: SECOND_ID }))],
    ['another protocol', await key.answer(fields(key, { protocol: 'morvel-local-discovery-2' }))],
    ['signed by another key', await other.answer(fields(key))],
    ['another key than the directory named', await other.answer(fields(other))],
    ['no JSON', 'nee'],
    ['over 2,500 characters', JSON.stringify({ payload: 'x'.repeat(2500), signature: '' })],
  ];
  for (const [name, text] of cases) {
    assert.equal(await verifyLocalDiscovery(text, expected(key), NOW), false, name);
  }
});

test('private addresses only, each with a host-name candidate, the last device first', () => {
  const table = [
    ['10.1.2.3', true],
    ['172.16.0.9', true],
    ['172.31.255.1', true],
    ['172.32.0.1', false],
    ['192.168.1.20', true],
    ['169.254.7.7', true],
    ['192.168.1.255', false],
    ['192.168.1.0', false],
    ['8.8.8.8', false],
    ['127.0.0.1', false],
    ['10.0.0', false],
  ];
  for (const [address, allowed] of table) {
    assert.equal(privateIPv4(address), allowed, address);
  }
});

function passwordRecord(key, { ticketClaims = {}, endpoints } = {}) {
  const claims = {
    version: 1,
    id: 't-1',
    browser: 'b',
    service: 'setlist',
    member: 'library',
    writable: false,
    namespace: NAMESPACE,
    issuer: BRIDGE_ID,
    issued: NOW / 1000,
    expires: NOW / 1000 + 3600,
    ...ticketClaims,
  };
  const endpoint = (id, lan) => ({
    id,
    host: `${id}.setlist.morvel.local`,
    port: 47123,
    root: ROOT,
    namespace: NAMESPACE,
    service: 'setlist',
    local_http_port: 17775,
    lan_ipv4: lan,
    public_key_hash: key.hash,
  });
  return {
    root: ROOT,
    namespace: NAMESPACE,
    member: null,
    expires: NOW / 1000 + 3600,
    local_ticket: {
      payload: JSON.stringify(claims),
      signature: 'c2ln',
      certificate: 'Y2VydA==',
      intermediate: 'aW50',
    },
    endpoints: endpoints ?? [
      endpoint(BRIDGE_ID, ['192.168.1.20', '8.8.8.8', '10.0.0.5']),
      endpoint(SECOND_ID, ['192.168.1.30']),
    ],
  };
}

test("candidates come from a valid ticket and the directory's endpoints", async () => {
  const key = await bandKey();
  const record = passwordRecord(key);
  const urls = localCandidates(record, 'setlist', NOW).map((c) => c.base);
  assert.deepEqual(urls, [
    'http://192.168.1.20:17775',
    'http://10.0.0.5:17775',
    `http://${BRIDGE_ID}.setlist.morvel.local:17775`,
    'http://192.168.1.30:17775',
    `http://${SECOND_ID}.setlist.morvel.local:17775`,
  ]);
  assert.deepEqual(
    localCandidates(record, 'setlist', NOW, SECOND_ID).map((c) => c.endpoint.id),
    [SECOND_ID, SECOND_ID, BRIDGE_ID, BRIDGE_ID, BRIDGE_ID],
  );
  const ticket = localCandidates(record, 'setlist', NOW)[0].url.split('#local=')[1];
  assert.deepEqual(JSON.parse(decodeURIComponent(ticket)), record.local_ticket);
  for (const [name, ticketClaims] of [
    ['writable', { writable: true }],
    ['a member', { member: 'Anna' }],
    ['expired', { expires: NOW / 1000 }],
    ['another band', { namespace: 'band-9' }],
    ['version 2', { version: 2 }],
  ]) {
    assert.deepEqual(
      localCandidates(passwordRecord(key, { ticketClaims }), 'setlist', NOW),
      [],
      name,
    );
  }
  const noHash = passwordRecord(key);
  delete noHash.endpoints[0].public_key_hash;
  assert.equal(localCandidates(noHash, 'setlist', NOW).length, 2);
});

// A fetch that records each address and never sends anything: no test reaches a LAN address.
function recordingFetch() {
  const asked = [];
  const fetch = async (url, init) => {
    asked.push({ url, credentials: init.credentials });
    throw new TypeError('not sent');
  };
  return { fetch, asked };
}

async function follower({ choice, lastMoveAt, record }) {
  const key = await bandKey();
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  await storage.update('web-password-setlist', () => record ?? passwordRecord(key));
  if (choice) {
    await storage.update('web-follow', () => choice);
  }
  const session = new Map();
  if (lastMoveAt !== undefined) {
    session.set('morvel-auto-follow-attempt', JSON.stringify({ at: lastMoveAt, id: BRIDGE_ID }));
  }
  const { fetch, asked } = recordingFetch();
  const moved = [];
  const auto = new AutoFollow({
    storage,
    fetch,
    now: () => NOW,
    sessionStorage: {
      getItem: (k) => session.get(k) ?? null,
      setItem: (k, v) => session.set(k, v),
    },
    page: {
      hidden: () => false,
      idle: () => false,
      connected: () => false,
      move: (url) => moved.push(url),
    },
  });
  return { auto, asked, moved, key, storage, session };
}

test('auto-follow is quiet in self and lead mode and within 30 s of the last move', async () => {
  const claim = { version: 1, leader: BRIDGE_ID, milliseconds: 1, counter: 0, choice: BRIDGE_ID };
  for (const [name, options] of [
    ['self', { choice: { enabled: false } }],
    ['lead', { choice: { enabled: false, claim, bridge: BRIDGE_ID } }],
    ['29 s after a move', { lastMoveAt: NOW - 29999 }],
  ]) {
    const { auto, asked } = await follower(options);
    assert.equal(await auto.tick(), null, name);
    assert.deepEqual(asked, [], name);
  }
  // Following (no choice stored counts as following), 30 s after the last move: it looks.
  const { auto, asked, moved } = await follower({ lastMoveAt: NOW - 30000 });
  assert.equal(await auto.tick(), null);
  assert.equal(asked.length, 4, 'four candidates a tick');
  assert.deepEqual(moved, []);
});

test('each tick probes the next four candidates at once, without credentials, and sends to no address', async () => {
  const { auto, asked } = await follower({});
  await auto.tick();
  await auto.tick();
  const probed = asked.map(({ url }) => new URL(url));
  assert.deepEqual(
    probed.map((u) => u.host),
    [
      '192.168.1.20:17775',
      '10.0.0.5:17775',
      `${BRIDGE_ID}.setlist.morvel.local:17775`,
      '192.168.1.30:17775',
      `${SECOND_ID}.setlist.morvel.local:17775`,
      '192.168.1.20:17775',
      '10.0.0.5:17775',
      `${BRIDGE_ID}.setlist.morvel.local:17775`,
    ],
  );
  assert.ok(
    probed.every(
      (u) =>
        u.pathname === '/local/discover' && /^[0-9a-f-]{36}$/.test(u.searchParams.get('nonce')),
    ),
  );
  assert.equal(
    new Set(probed.map((u) => u.searchParams.get('nonce'))).size,
    probed.length,
    'a fresh nonce each',
  );
  assert.ok(asked.every((a) => a.credentials === 'omit'));
});

test('the first proven candidate is remembered and the page moves to it with the ticket', async () => {
  const key = await bandKey();
  const record = passwordRecord(key, {
    endpoints: [
      {
        id: BRIDGE_ID,
        host: `${BRIDGE_ID}.setlist.morvel.local`,
        port: 47123,
        root: ROOT,
        namespace: NAMESPACE,
        service: 'setlist',
        local_http_port: 17775,
        lan_ipv4: [],
        public_key_hash: key.hash,
      },
    ],
  });
  const { auto, storage, moved, session } = await follower({ record });
  // The host-name candidate answers (as a band device on loopback would); nothing else is asked.
  auto.fetch = async (url) => {
    const nonce = new URL(url).searchParams.get('nonce');
    return { status: 200, text: async () => key.answer(fields(key, { nonce })) };
  };
  const url = await auto.tick();
  assert.equal(
    url,
    `http://${BRIDGE_ID}.setlist.morvel.local:17775/#local=${encodeURIComponent(JSON.stringify(record.local_ticket))}`,
  );
  assert.deepEqual(moved, [url]);
  assert.deepEqual(await storage.get('web-local-setlist'), { id: BRIDGE_ID });
  assert.deepEqual(JSON.parse(session.get('morvel-auto-follow-attempt')), {
    at: NOW,
    id: BRIDGE_ID,
  });
});

// The mixer login of the same origin: a writable ticket of its member and one mixer endpoint.
function mixRecord(key, { ticketClaims = {}, member = 'Ravik', namespace = NAMESPACE } = {}) {
  const endpoint = {
    id: SECOND_ID,
    host: `${SECOND_ID}.mix.morvel.local`,
    port: 47124,
    root: ROOT,
    namespace: NAMESPACE,
    service: 'mix',
    local_http_port: 17774,
    lan_ipv4: ['192.168.1.40'],
    public_key_hash: key.hash,
  };
  const record = passwordRecord(key, {
    ticketClaims: { service: 'mix', member: 'Ravik', writable: true, ...ticketClaims },
    endpoints: [endpoint],
  });
  return { ...record, member, namespace };
}

test('the mixer of the same band is offered at the first of its addresses that proves itself; the page stays', async () => {
  const key = await bandKey();
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  await storage.update('web-password-setlist', () => passwordRecord(key));
  const mix = mixRecord(key);
  await storage.update('web-password-mix', () => mix);
  // The LAN address is recorded and never sent; the host name answers as a device on loopback would.
  const asked = [];
  const fetch = async (url, init) => {
    asked.push({ host: new URL(url).host, credentials: init.credentials });
    if (new URL(url).hostname !== `${SECOND_ID}.mix.morvel.local`) {
      throw new TypeError('not sent');
    }
    const nonce = new URL(url).searchParams.get('nonce');
    return {
      status: 200,
      text: async () => key.answer(fields(key, { id: SECOND_ID, service: 'mix', nonce })),
    };
  };
  const offered = [];
  const url = await offerLocalMix({
    storage,
    fetch,
    now: () => NOW,
    offer: (u) => offered.push(u),
  });
  assert.equal(
    url,
    `http://${SECOND_ID}.mix.morvel.local:17774/#local=${encodeURIComponent(JSON.stringify(mix.local_ticket))}`,
  );
  assert.deepEqual(offered, [url]);
  assert.deepEqual(asked, [
    { host: '192.168.1.40:17774', credentials: 'omit' },
    { host: `${SECOND_ID}.mix.morvel.local:17774`, credentials: 'omit' },
  ]);
  assert.deepEqual(await storage.get('web-local-mix'), { id: SECOND_ID });
  assert.equal(await storage.get('web-local-setlist'), null, 'the setlist has not moved');
});

test("no mixer is offered for another band, another member's or a read-only ticket, or an answer that does not prove itself", async () => {
  const key = await bandKey();
  const other = await bandKey();
  const answering = (signer) => async (url) => {
    const nonce = new URL(url).searchParams.get('nonce');
    return {
      status: 200,
      text: async () => signer.answer(fields(key, { id: SECOND_ID, service: 'mix', nonce })),
    };
  };
  const cases = [
    ['no mixer login', null, answering(key)],
    ['another band', mixRecord(key, { namespace: 'band-9' }), answering(key)],
    ["another member's ticket", mixRecord(key, { member: 'Telvi' }), answering(key)],
    ['a read-only ticket', mixRecord(key, { ticketClaims: { writable: false } }), answering(key)],
    ['a setlist ticket', mixRecord(key, { ticketClaims: { service: 'setlist' } }), answering(key)],
    ['signed by another key', mixRecord(key), answering(other)],
  ];
  for (const [name, mix, fetch] of cases) {
    const storage = await Storage.open({ factory: memoryIndexedDB() });
    await storage.update('web-password-setlist', () => passwordRecord(key));
    if (mix) {
      await storage.update('web-password-mix', () => mix);
    }
    const offered = [];
    assert.equal(
      await offerLocalMix({ storage, fetch, now: () => NOW, offer: (u) => offered.push(u) }),
      null,
      name,
    );
    assert.deepEqual(offered, [], name);
    assert.equal(await storage.get('web-local-mix'), null, name);
  }
});
