import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Bridge } from '../src/bridge.js';
import { kOnboardingLabel } from '../src/constants.js';
import { Enrollment } from '../src/onboarding.js';
import { Library, Storage, grantRecord } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import { loadTestCore } from './test-core.mjs';
import {
  ROOT,
  NAMESPACE,
  browserIdentity,
  grantFor,
  socketOpener,
  startBridge,
  target,
} from './scripted-bridge.mjs';

const Core = await loadTestCore();
const json = (status, value) => ({ status, text: JSON.stringify(value) });

function serviceOrigin(answers) {
  const sent = [];
  const fetch = async (url, init) => {
    sent.push({ url, body: JSON.parse(init.body) });
    const next = answers.shift();
    return { status: next.status, text: async () => next.text };
  };
  return { fetch, sent };
}

async function browser(t, answers, { bandPort } = {}) {
  const identity = await browserIdentity();
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  const records = await grantRecord(storage, 'bridge-setlist');
  const bridge = new Bridge({
    service: 'setlist',
    identity,
    records,
    openSocket: socketOpener(bandPort ?? 1, []),
  });
  t.after(() => bridge.disconnect());
  const library = new Library({ storage, Core });
  const origin = serviceOrigin(answers);
  const enrollment = new Enrollment({
    storage,
    identity,
    bridge,
    library,
    title: 'Telefoon van Anna met een lange naam erbij',
    fetch: origin.fetch,
  });
  return { identity, storage, records, bridge, library, origin, enrollment };
}

test("a request is signed with the browser key; the service's refusals have their sentences", async (t) => {
  const code = 'd'.repeat(64);
  const b = await browser(t, [json(200, { id: 'r-1', request: code })]);
  const state = await b.enrollment.call('start');
  assert.deepEqual(state, {
    id: 'r-1',
    state: 'pending',
    code,
    applied: false,
    complete: false,
    member: null,
  });
  // What an administrator's device scans: the service origin's admission page for it.
  const { admissionLink } = await import('../src/onboarding.js');
  assert.equal(admissionLink(code), `https://app.morvel.nl/k#toestel=${code}`);
  assert.deepEqual(await b.enrollment.call('local-status'), state);
  const [{ url, body }] = b.origin.sent;
  assert.equal(url, '/api/bandapp/v1/onboarding/request');
  assert.deepEqual(body.payload, {
    service: 'setlist',
    version: 1,
    name: 'Telefoon van Anna met een lange naam erb',
    platform: 'Web',
  });
  // Signed over the payload's text with its keys in ascending order, as the service checks it.
  const ordered =
    '{"name":"Telefoon van Anna met een lange naam erb","platform":"Web","service":"setlist","version":1}';
  const hash = Buffer.from(
    await crypto.subtle.digest('SHA-256', new TextEncoder().encode(ordered)),
  ).toString('hex');
  const text = [
    kOnboardingLabel,
    'request',
    b.identity.id,
    String(body.milliseconds),
    body.nonce,
    hash,
  ].join('\0');
  assert.equal(
    await crypto.subtle.verify(
      { name: 'ECDSA', hash: 'SHA-256' },
      b.identity.publicKey,
      Buffer.from(body.proof, 'base64'),
      new TextEncoder().encode(text),
    ),
    true,
  );

  for (const [name, answer, sentence] of [
    [
      'not there',
      json(404, {}),
      'Koppelen is op dit moment niet beschikbaar op de server. Je bestaande koppelingen blijven werken.',
    ],
    [
      'over 256 KiB',
      { status: 200, text: `"${'x'.repeat(256 * 1024)}"` },
      'Koppelantwoord te groot.',
    ],
  ]) {
    const refused = await browser(t, [answer]);
    await assert.rejects(
      refused.enrollment.call('start', { invitation: 'geheim' }),
      { message: sentence },
      name,
    );
    assert.equal(refused.origin.sent[0].url, '/api/bandapp/v1/onboarding/claim');
    assert.equal(await refused.storage.get('onboarding-setlist'), null, name);
  }

  // A browser that already holds a working grant asks nothing.
  const linked = await browser(t, []);
  await linked.storage.update('bridge-setlist', () => ({
    grant: grantFor(linked.identity),
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [],
  }));
  await assert.rejects(linked.enrollment.call('start'), {
    message: 'Deze webapp is al gekoppeld. Opnieuw scannen is niet nodig.',
  });
  assert.deepEqual(linked.origin.sent, []);
});

test("an approved delivery replaces the app's band records at once, reconnects and reports complete", async (t) => {
  const identity = await browserIdentity();
  const grant = grantFor(identity, { writable: false });
  const band = await startBridge(identity, grant, { onRequest: () => {} });
  t.after(() => band.close());
  const b = await browser(t, [], { bandPort: band.port });
  Object.assign(b.identity, identity); // The delivery names this browser.
  b.bridge.identity = identity;
  b.enrollment.identity = identity;
  await b.library.request('song/edit', {
    heads: [],
    song: { id: '0d1e2f30-4a5b-4c6d-8e7f-00000000f001', title: 'Oude band' },
  });
  for (const key of ['cloud', 'pending-pair-setlist']) {
    await b.storage.update(key, () => ({ old: true }));
  }
  await b.storage.update('onboarding-setlist', () => ({
    id: 'r-1',
    state: 'pending',
    applied: false,
    complete: false,
    member: null,
  }));
  b.origin.sent.length = 0;
  const delivery = {
    grant,
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [target(band.port)],
    member: null,
  };
  const answers = [json(200, { state: 'approved', delivery }), json(200, {})];
  b.enrollment.fetch = serviceOrigin(answers).fetch;
  const sent = [];
  const inner = b.enrollment.fetch;
  b.enrollment.fetch = (url, init) => {
    sent.push({ url, body: JSON.parse(init.body) });
    return inner(url, init);
  };

  const done = await b.enrollment.call('poll');
  assert.equal(done.state, 'complete');
  for (const key of ['setlist', 'cloud', 'pending-pair-setlist']) {
    assert.equal(await b.storage.get(key), null, key);
  }
  assert.equal((await b.storage.get('bridge-setlist')).grant.payload, grant.payload);
  assert.deepEqual(await b.storage.get('web-follow'), { enabled: true });
  assert.equal(b.bridge.ready, true, 'connected with the new grant');
  assert.deepEqual(
    sent.map((r) => r.url),
    ['/api/bandapp/v1/onboarding/poll', '/api/bandapp/v1/onboarding/complete'],
  );
  assert.deepEqual(sent[1].body.payload, {
    id: 'r-1',
    cleaned: true,
    revision: await b.library.digest(),
  });
});

test('a delivery naming an endpoint of another form stores nothing', async (t) => {
  const b = await browser(t, []);
  await b.storage.update('onboarding-setlist', () => ({
    id: 'r-1',
    state: 'pending',
    applied: false,
    complete: false,
    member: null,
  }));
  await b.library.request('song/edit', {
    heads: [],
    song: { id: '0d1e2f30-4a5b-4c6d-8e7f-00000000f001', title: 'Blijft' },
  });
  for (const change of [{ host: 'elders.example' }, { port: 443 }, { service: 'mix' }]) {
    const delivery = {
      grant: grantFor(b.identity),
      root: ROOT,
      namespace: NAMESPACE,
      endpoints: [{ ...target(47000), ...change }],
      member: null,
    };
    b.enrollment.fetch = async () => ({
      status: 200,
      text: async () => JSON.stringify({ state: 'approved', delivery }),
    });
    await assert.rejects(
      b.enrollment.call('poll'),
      {
        message:
          'De lokale koppeling klopt niet. Open in de geïnstalleerde app een nieuwe koppelcode en scan die.',
      },
      JSON.stringify(change),
    );
    assert.equal(await b.storage.get('bridge-setlist'), null);
    assert.ok(await b.storage.get('setlist'), 'the library stays');
    assert.equal((await b.storage.get('onboarding-setlist')).applied, false);
  }
});

test('a delivery is not stored when another window changed the band record meanwhile', async (t) => {
  const b = await browser(t, []);
  await b.storage.update('onboarding-setlist', () => ({
    id: 'r-1',
    state: 'pending',
    applied: false,
    complete: false,
    member: null,
  }));
  await b.library.request('song/edit', {
    heads: [],
    song: { id: '0d1e2f30-4a5b-4c6d-8e7f-00000000f001', title: 'Blijft' },
  });
  const theirs = {
    grant: { payload: '{"theirs":true}' },
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [],
  };
  const delivery = {
    grant: grantFor(b.identity),
    root: ROOT,
    namespace: NAMESPACE,
    endpoints: [],
    member: null,
  };
  b.enrollment.fetch = async () => {
    await b.storage.update('bridge-setlist', () => theirs);
    return { status: 200, text: async () => JSON.stringify({ state: 'approved', delivery }) };
  };
  await assert.rejects(b.enrollment.call('poll'), {
    message: 'De koppeling is intussen veranderd. Niets gewist.',
  });
  assert.deepEqual(await b.storage.get('bridge-setlist'), theirs);
  assert.ok(await b.storage.get('setlist'), 'the library stays');
  assert.equal((await b.storage.get('onboarding-setlist')).applied, false);
});
