import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { request } from 'node:https';
import { Cloud, onlineFragment } from '../src/cloud.js';
import { Library, Storage } from '../src/storage.js';
import { memoryIndexedDB } from './memory-indexeddb.mjs';
import { loadTestCore } from './test-core.mjs';
import { standInProgram, startStandIn } from './online-stand-in.mjs';

const Core = await loadTestCore();

// fetch over real TLS to the stand-in: the service's host name (certificate and Host header)
// at 127.0.0.1 and the stand-in's port; every request is recorded.
function standInFetch({ port, ca_file: caFile }) {
  const ca = readFileSync(caFile);
  const sent = [];
  const fetch = (url, init = {}) =>
    new Promise((resolve, reject) => {
      const target = new URL(url);
      sent.push({
        method: init.method ?? 'GET',
        path: target.pathname,
        headers: init.headers ?? {},
      });
      const outgoing = request(
        {
          host: '127.0.0.1',
          port,
          servername: target.hostname,
          ca,
          method: init.method ?? 'GET',
          path: target.pathname + target.search,
          headers: { ...init.headers, host: target.hostname },
          signal: init.signal,
        },
        (response) => {
          const parts = [];
          response.on('data', (part) => parts.push(part));
          response.on('end', () => {
            const text = Buffer.concat(parts).toString('utf8');
            resolve({ status: response.statusCode, text: async () => text });
          });
        },
      );
      outgoing.on('error', reject);
      outgoing.end(init.body);
    });
  return { fetch, sent };
}

test('an online link code is taken only for the service origin itself; every other one is refused', () => {
  const token = `morvel-sync-1_${'a'.repeat(64)}`;
  const own = `morvel-cloud-1|https://app.morvel.nl|${token}`;
  assert.deepEqual(onlineFragment(own), { origin: 'https://app.morvel.nl', token });
  assert.deepEqual(onlineFragment(`#online=${encodeURIComponent(own)}`), {
    origin: 'https://app.morvel.nl',
    token,
  });
  assert.deepEqual(
    onlineFragment(`  ${own}\n`),
    { origin: 'https://app.morvel.nl', token },
    'pasted with white space',
  );
  const foreign = 'Gebruik een apparaatcode van https://app.morvel.nl/bandagenda/app';
  const refused = [
    ['another host', own.replace('app.morvel.nl', 'elders.example'), foreign],
    ['another host with a port', own.replace('app.morvel.nl', 'elders.example:8443'), foreign],
    ['the service host with a port', own.replace('app.morvel.nl', 'app.morvel.nl:8443'), foreign],
    [
      'a host that ends like the service',
      own.replace('app.morvel.nl', 'app.morvel.nl.example'),
      foreign,
    ],
    ['a trailing slash', own.replace('app.morvel.nl', 'app.morvel.nl/'), foreign],
    ['plain http', own.replace('https', 'http'), foreign],
    ['other letter case', own.replace('app.morvel.nl', 'APP.morvel.nl'), foreign],
    [
      '601 characters',
      `morvel-cloud-1|https://${'a'.repeat(601 - `morvel-cloud-1|https://.nl|${token}`.length)}.nl|${token}`,
      'Online koppelcode ongeldig.',
    ],
    ['two parts', `morvel-cloud-1|${token}`, 'Online koppelcode ongeldig.'],
    ['another label', own.replace('cloud-1', 'cloud-2'), 'Online koppelcode ongeldig.'],
    [
      'a token of another form',
      own.replace('morvel-sync-1_', 'morvel-sync-2_'),
      'Online koppelcode ongeldig.',
    ],
  ];
  for (const [name, text, message] of refused) {
    assert.throws(() => onlineFragment(text), { message }, name);
    assert.throws(
      () => onlineFragment(`#online=${encodeURIComponent(text)}`),
      { message },
      `${name}, as a fragment`,
    );
  }
});

test('a link code of another origin stores nothing and sends no request at all', async () => {
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  const library = new Library({ storage, Core });
  const sent = [];
  const cloud = new Cloud({
    storage,
    library,
    Core,
    records: { get: () => null },
    identity: null,
    fetch: async (url) => {
      sent.push(url);
      throw new Error('no network in this test');
    },
  });
  await assert.rejects(
    cloud.configure('cloud/connect', {
      code: `morvel-cloud-1|https://elders.example:8443|morvel-sync-1_${'b'.repeat(64)}`,
    }),
    { message: 'Gebruik een apparaatcode van https://app.morvel.nl/bandagenda/app' },
  );
  assert.equal(await storage.get('cloud'), null);
  assert.deepEqual(sent, []);
  assert.equal(cloud.status().configured, false);
});

test('the status is the one the settings area reads, from the stored link, and a switch stays where it was put', async () => {
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  const token = `morvel-sync-1_${'c'.repeat(64)}`;
  await storage.update('cloud', () => ({ token, enabled: true, seen: {}, leader: null }));
  const library = new Library({ storage, Core });
  const cloud = new Cloud({
    storage,
    library,
    Core,
    records: { get: () => null },
    identity: null,
    fetch: async () => {
      throw new Error('offline');
    },
  });
  const keys = ['busy', 'configured', 'enabled', 'error', 'last_success', 'name', 'warning'];
  const loaded = await cloud.load();
  assert.deepEqual(Object.keys(loaded).sort(), keys);
  assert.deepEqual(
    {
      configured: loaded.configured,
      enabled: loaded.enabled,
      busy: loaded.busy,
      last_success: loaded.last_success,
    },
    { configured: true, enabled: true, busy: false, last_success: null },
    'a stored token counts from the start',
  );
  const off = await cloud.configure('cloud/settings', { enabled: false });
  assert.deepEqual([off.configured, off.enabled], [true, false]);
  assert.equal((await storage.get('cloud')).enabled, false);
  assert.equal(cloud.status().enabled, false, 'it does not turn itself back on');
  await assert.rejects(cloud.configure('cloud/refresh', {}), {
    message: 'Zet eerst de online bibliotheek aan',
  });
  await assert.rejects(cloud.configure('cloud/settings', { enabled: 'true' }), {
    message: 'Controleer de online instelling',
  });
  // A pause of the page is no change of the stored switch.
  cloud.suspend(true);
  assert.equal(cloud.status().enabled, false);
  const on = await cloud.configure('cloud/settings', { enabled: true });
  assert.deepEqual(
    [on.enabled, on.error],
    [true, ''],
    'switched on while paused: on as stored, no pass ran',
  );
  cloud.suspend(false);
  await cloud.sync().catch(() => {});
  assert.deepEqual(
    [cloud.status().enabled, cloud.status().error],
    [true, 'De online bibliotheek is niet bereikbaar.'],
  );
  const none = await new Cloud({
    storage: await Storage.open({ factory: memoryIndexedDB() }),
    library,
    Core,
    records: { get: () => null },
    identity: null,
  }).load();
  assert.deepEqual([none.configured, none.enabled, none.error], [false, false, '']);
});

test('a grant the online library does not know is no failure: the area reads as not linked, without an error', async () => {
  const { browserIdentity, grantFor } = await import('./scripted-bridge.mjs');
  const identity = await browserIdentity();
  const grant = grantFor(identity);
  const storage = await Storage.open({ factory: memoryIndexedDB() });
  const library = new Library({ storage, Core });
  const sent = [];
  const cloud = new Cloud({
    storage,
    library,
    Core,
    records: { get: () => ({ grant }) },
    identity,
    fetch: async (url) => {
      sent.push(url);
      return { status: 401, text: async () => '{"error":"Onbekend"}' };
    },
  });
  assert.equal((await cloud.load()).configured, true, 'a usable grant may have an online library');
  assert.equal(await cloud.sync(), false);
  assert.deepEqual(
    [cloud.status().configured, cloud.status().enabled, cloud.status().error],
    [false, false, ''],
  );
  assert.equal(sent.length, 1);
  await cloud.sync();
  assert.equal(sent.length, 1, 'not asked again under the same grant');
});

test(
  "with a sync token the browser reads the band's snapshots, skips a damaged one for the previous and sends no PUT",
  { skip: !standInProgram },
  async (t) => {
    const standIn = await startStandIn(t, ['--damaged-device']);
    const { fetch, sent } = standInFetch(standIn);
    const storage = await Storage.open({ factory: memoryIndexedDB() });
    const library = new Library({ storage, Core });
    await library.request('device/initialize', { name: 'Telefoon', platform: 'Web', model: '' });
    const cloud = new Cloud({
      storage,
      library,
      Core,
      records: { get: () => null },
      identity: null,
      fetch,
    });
    await cloud.configure('cloud/connect', { code: standIn.code });

    assert.equal(cloud.error, null);
    assert.equal(
      cloud.warning,
      'Een online pakket is onbruikbaar; de vorige goede kopie en je eigen gegevens blijven bewaard.',
    );
    const titles = JSON.parse(await library.request('state'))
      .songs.map((s) => s.title)
      .sort();
    assert.deepEqual(
      titles,
      ['Baslijn', 'Drumsolo'],
      'the damaged current was skipped, its previous imported',
    );
    assert.deepEqual(
      sent.filter((r) => r.method !== 'GET'),
      [],
      'read-only: no device record, no snapshot',
    );
    assert.ok(
      sent.every((r) => r.headers.authorization === `Bearer ${onlineFragment(standIn.code).token}`),
    );
    const stored = await storage.get('cloud');
    assert.equal(stored.seen[standIn.damaged_device].length, 64);
    assert.notEqual(stored.seen[standIn.damaged_device], 'e'.repeat(64));

    // The next pass downloads only what it has not seen: the damaged one, again refused.
    sent.length = 0;
    await cloud.sync();
    assert.deepEqual(
      sent.map((r) => r.path).filter((p) => p.includes('/snapshots/')),
      [`/api/bandapp/v1/snapshots/${standIn.damaged_device}/${'e'.repeat(64)}`],
    );
    assert.deepEqual(
      JSON.parse(await library.request('state'))
        .songs.map((s) => s.title)
        .sort(),
      ['Baslijn', 'Drumsolo'],
    );
  },
);
